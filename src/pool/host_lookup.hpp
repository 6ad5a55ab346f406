// Host look-ups with the system resolver. Each runs on one of the blocking
// threads of the runtime that awaits it, so a slow resolver holds up only
// its own caller, never the other connections' look-ups.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "pool/blocking_threads.hpp"

namespace norvel::pool {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
// Blocks until the addresses of host:port are known.
using LookupFunction = std::function<Result<Endpoints>(const std::string& host, uint16_t port)>;

// getaddrinfo, the addresses in the resolver's order.
Result<Endpoints> system_lookup(const std::string& host, uint16_t port);

// Owned by an execution context (the runtime's io_context): the first
// look-up creates it with system_lookup; a test makes it first with
// asio::make_service to put its own function in.
class HostLookups : public asio::execution_context::service {
 public:
  using key_type = HostLookups;
  static inline asio::execution_context::id id;

  explicit HostLookups(asio::execution_context& owner, LookupFunction lookup = system_lookup);
  void shutdown() override;

  // On one of the blocking threads; resumes on the caller's executor.
  asio::awaitable<Result<Endpoints>> lookup(std::string host, uint16_t port);

 private:
  LookupFunction lookup_;
  BlockingThreads threads_;
};

// The look-up on the blocking threads of the calling coroutine's context.
asio::awaitable<Result<Endpoints>> lookup_host(std::string host, uint16_t port);

}  // namespace norvel::pool
