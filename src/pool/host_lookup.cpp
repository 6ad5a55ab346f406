#include "pool/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace norvel::pool {
namespace {

// Enough for every connection the miner opens at once: the submissions in
// flight, the coordinator's poll and the work channel.
constexpr size_t kMaxLookupThreads = 128;

Error lookup_error(int rc, int os_error) {
  if (rc == EAI_SYSTEM) {
    return Error::fmt("failed to lookup address information: {} (os error {})", std::strerror(os_error), os_error);
  }
  return Error::fmt("failed to lookup address information: {}", gai_strerror(rc));
}

}  // namespace

Result<Endpoints> system_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;  // no IPv6 addresses on a host without IPv6
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return lookup_error(rc, errno);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  Endpoints endpoints;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    endpoint.resize(a->ai_addrlen);  // within an IPv6 address's room, the larger
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

HostLookups::HostLookups(asio::execution_context& owner, LookupFunction lookup)
    : service(owner), lookup_(std::move(lookup)), threads_(kMaxLookupThreads) {}

void HostLookups::shutdown() { threads_.stop(); }

asio::awaitable<Result<Endpoints>> HostLookups::lookup(std::string host, uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto start = [&](auto handler) {
    // Shared: the pool's jobs are copyable, the handler is not. The guard
    // keeps the caller's context running until the answer is back.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    threads_.run([this, shared, host, port, work = asio::make_work_guard(executor)]() mutable {
      Result<Endpoints> found = lookup_(host, port);
      auto handler_executor = asio::get_associated_executor(*shared, work.get_executor());
      asio::post(handler_executor, [shared, found = std::move(found)]() mutable { (*shared)(std::move(found)); });
      work.reset();
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Endpoints>)>(
      start, asio::use_awaitable);
}

asio::awaitable<Result<Endpoints>> lookup_host(std::string host, uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  co_return co_await asio::use_service<HostLookups>(context).lookup(std::move(host), port);
}

}  // namespace norvel::pool
