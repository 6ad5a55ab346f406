// The push work channel: one long-lived connection that subscribes to
// mining.notify, authorizes, fetches the current job and then receives pushes.
#pragma once

#include <optional>
#include <utility>

#include "pool/requests.hpp"

namespace norvel::pool {

struct WorkChannel {
  BufferedReader reader;
  bool push = false;  // the pool's subscribe answer promised pushes

  // Subscribes, authorizes (unless `address` is empty; its answer is read and
  // discarded) and fetches the current job, all within `time_limit`.
  static asio::awaitable<Result<std::pair<WorkChannel, MiningInfo>>> connect(
      std::string host, uint16_t port, std::string address, std::string worker,
      std::chrono::milliseconds time_limit = kExchangeTimeLimit);

  // Waits, without a time limit, for one line: a job for a mining.notify
  // push, none for any other line.
  asio::awaitable<Result<std::optional<MiningInfo>>> next_notify();
};

}  // namespace norvel::pool
