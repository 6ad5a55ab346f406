// Time limits on pool exchanges.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace norvel::pool {

// Every request exchange (connect, handshake, write, answer) must finish within
// this time, so that a pool that accepts and never answers cannot hold a
// request forever.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{30'000};

// The point by which an exchange must finish; an unbounded deadline never
// expires (the work channel's wait for pushes).
class Deadline {
 public:
  static Deadline unbounded() { return Deadline(); }
  static Deadline after(std::chrono::milliseconds limit) {
    return Deadline(std::chrono::steady_clock::now() + limit, limit);
  }

  bool bounded() const { return at_.has_value(); }
  std::chrono::steady_clock::time_point at() const { return *at_; }
  // "timed out after 30 s": the error of an expired deadline.
  Error timed_out() const;

 private:
  Deadline() = default;
  Deadline(std::chrono::steady_clock::time_point at, std::chrono::milliseconds limit) : at_(at), limit_(limit) {}
  std::optional<std::chrono::steady_clock::time_point> at_;
  std::chrono::milliseconds limit_{0};
};

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> race_timer(asio::awaitable<T> op, std::chrono::steady_clock::time_point at) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}
}  // namespace detail

// Runs `op` and gives its result, or none when the deadline passes first (the
// operation is then cancelled). The race runs on a strand of its own, so the
// cancellation never meets the operation on another thread.
template <typename T>
asio::awaitable<std::optional<T>> within(const Deadline& deadline, asio::awaitable<T> op) {
  if (!deadline.bounded()) co_return co_await std::move(op);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(std::move(op), deadline.at()), asio::use_awaitable);
}

}  // namespace norvel::pool
