// Bounded multi-producer, single-consumer queue. Producers only offer; the
// consumer blocks. It closes for the consumer when every sender is gone and
// for the senders when the receiver is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace norvel {

enum class OfferResult { taken, full, closed };

template <typename T>
class BoundedQueue {
 public:
  class Sender;
  class Receiver;

  // A queue of `capacity` slots (at least 1) with one sender and the receiver.
  static std::pair<Sender, Receiver> create(uint64_t capacity) {
    auto q = std::shared_ptr<BoundedQueue>(new BoundedQueue(capacity < 1 ? 1 : capacity));
    q->senders_ = 1;
    return {Sender(q), Receiver(q)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : q_(o.q_) {
      if (q_) q_->add_sender();
    }
    Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(q_, o.q_);
      return *this;
    }
    ~Sender() { reset(); }
    void reset() {
      if (q_) q_->drop_sender();
      q_.reset();
    }
    explicit operator bool() const { return q_ != nullptr; }

    // Never waits. On `full` or `closed` the item is left with the caller.
    OfferResult try_send(T& item) { return q_->offer(item); }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<BoundedQueue> q) : q_(std::move(q)) {}
    std::shared_ptr<BoundedQueue> q_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : q_(std::move(o.q_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      reset();
      q_ = std::move(o.q_);
      return *this;
    }
    ~Receiver() { reset(); }
    void reset() {
      if (q_) q_->drop_receiver();
      q_.reset();
    }

    // Blocks; none once every sender is gone and nothing is left.
    std::optional<T> receive() { return q_->take(); }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<BoundedQueue> q) : q_(std::move(q)) {}
    std::shared_ptr<BoundedQueue> q_;
  };

 private:
  explicit BoundedQueue(uint64_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    items_.clear();  // shares not yet taken are released with the queue
  }
  OfferResult offer(T& item) {
    std::lock_guard lock(mu_);
    if (!receiver_alive_) return OfferResult::closed;
    if (items_.size() >= capacity_) return OfferResult::full;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return OfferResult::taken;
  }
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const uint64_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  uint64_t senders_ = 0;
  bool receiver_alive_ = true;
};

}  // namespace norvel
