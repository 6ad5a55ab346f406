// Which pool failures are worth waiting out, and how long to wait.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace norvel::pool {

// True when the error's whole chain, lower-cased in the ASCII sense, names a
// network condition (connect, timed out, refused, handshake, reset, ...).
bool is_transient(const Error& error);

// The delay between retries: 2 s, doubled after every wait up to 30 s. Shared
// by the start-up loops and the work-channel task.
class RetryDelay {
 public:
  static constexpr uint64_t kInitialSeconds = 2;
  static constexpr uint64_t kMaxSeconds = 30;

  uint64_t seconds() const { return seconds_; }
  // After a wait of seconds(): the next delay.
  void advance() { seconds_ = seconds_ * 2 < kMaxSeconds ? seconds_ * 2 : kMaxSeconds; }
  void reset() { seconds_ = kInitialSeconds; }

 private:
  uint64_t seconds_ = kInitialSeconds;
};

}  // namespace norvel::pool
