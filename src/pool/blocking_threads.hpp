// A pool of threads for calls that block, such as host look-ups: a call waits
// only for a free thread, and a thread is added whenever none is free, up to
// a bound. Threads stay until the pool ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norvel::pool {

class BlockingThreads {
 public:
  explicit BlockingThreads(size_t max_threads) : max_threads_(max_threads) {}
  ~BlockingThreads() { stop(); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Runs `job` on one of the threads. Jobs queued after stop() never run.
  void run(std::function<void()> job);
  // Lets the running jobs finish and joins the threads.
  void stop();

 private:
  void serve();

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace norvel::pool
