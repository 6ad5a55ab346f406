/*
 * Runs jobs on threads started on demand. serve() counts itself idle while it waits, and run()
 * adds a thread only when queued jobs outnumber idle threads. stop() drops the queue and joins all
 * threads.
 */
#include "pool/blocking_threads.hpp"

namespace norvel::pool {

void BlockingThreads::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // With one idle thread and two queued jobs, 1 < 2, so a new thread starts; otherwise a waiting
  // thread is woken.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { serve(); });
  } else {
    wake_.notify_one();
  }
}

void BlockingThreads::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs, so run() and other threads are not held up.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace norvel::pool
