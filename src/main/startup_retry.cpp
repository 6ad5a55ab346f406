/*
 * Runs pool-mode start-up up to the first job: first_job authorizes the wallet, then fetches
 * mining info. Both loops go through wait_out, which sleeps on transient errors and gives up on
 * any other. StartupPool carries the three effects as replaceable functions, and real() binds them
 * to the pool client and a steady timer.
 */
#include "main/startup_retry.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pool/requests.hpp"
#include "pool/transient.hpp"
#include "base/output.hpp"

namespace norvel {

StartupPool StartupPool::real() {
  StartupPool p;
  p.authorize = [](const std::string& host, uint16_t port, const std::string& wallet,
                   const std::string& worker) -> asio::awaitable<Result<void>> {
    co_return co_await pool::authorize(host, port, wallet, worker);
  };
  p.get_mining_info = [](const std::string& host, uint16_t port) -> asio::awaitable<Result<MiningInfo>> {
    co_return co_await pool::get_mining_info(host, port);
  };
  // Sleeps on the executor of the awaiting coroutine, so the wait suspends the coroutine rather
  // than blocking the thread.
  p.sleep_for = [](uint64_t seconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    co_await timer.async_wait(asio::use_awaitable);
  };
  return p;
}

namespace {

// Prints the retry line and waits; false when the error is not transient.
asio::awaitable<bool> wait_out(const Error& e, pool::RetryDelay& delay, const StartupPool& pool) {
  // A non-transient error returns at once with no message and no wait, so the caller fails on its
  // first occurrence.
  if (!pool::is_transient(e)) co_return false;
  eprintf("  pool    : unreachable ({}); retrying in {}s...\n", printable(e.messages().back()), delay.seconds());
  co_await pool.sleep_for(delay.seconds());
  delay.advance();
  co_return true;
}

}  // namespace

asio::awaitable<Result<Job>> first_job(const ProductFlags& flags, const StartupPool& pool) {
  // One delay serves both loops, so retries of the info request continue the backoff reached while
  // authorizing rather than starting over.
  pool::RetryDelay delay;
  while (true) {
    Result<void> auth = co_await pool.authorize(flags.pool_host, flags.pool_port, flags.wallet, flags.worker);
    if (auth.ok()) break;
    if (!co_await wait_out(auth.error(), delay, pool))
      co_return std::move(auth).error().context(fmt::format("pool rejected wallet '{}'", short_wallet(flags.wallet)));
  }
  while (true) {
    Result<MiningInfo> info = co_await pool.get_mining_info(flags.pool_host, flags.pool_port);
    if (info.ok()) co_return setup_job(std::move(*info), flags.k);
    if (!co_await wait_out(info.error(), delay, pool))
      co_return std::move(info).error().context("could not reach the pool");
  }
}

}  // namespace norvel
