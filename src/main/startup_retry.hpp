// The two start-up loops of pool mode: the wallet's authorization and the
// first job, retried while the pool fails transiently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "main/job.hpp"
#include "main/mining_info.hpp"
#include "main/product_flags.hpp"
#include "base/error.hpp"

namespace norvel {

// The pool requests start-up makes, and its sleep; tests replace them.
struct StartupPool {
  std::function<asio::awaitable<Result<void>>(const std::string& host, uint16_t port, const std::string& wallet,
                                              const std::string& worker)>
      authorize;
  std::function<asio::awaitable<Result<MiningInfo>>(const std::string& host, uint16_t port)> get_mining_info;
  std::function<asio::awaitable<void>(uint64_t seconds)> sleep_for;
  static StartupPool real();
};

// Authorizes, then fetches and sets up the first job, retrying transient
// failures with one shared delay of 2, 4, 8, ... 30 s.
asio::awaitable<Result<Job>> first_job(const ProductFlags& flags, const StartupPool& pool);

}  // namespace norvel
