#include "main/job_refresh.hpp"

#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pool/requests.hpp"
#include "pool/runtime.hpp"
#include "pool/transient.hpp"
#include "pool/work_channel.hpp"
#include "base/output.hpp"

namespace norvel {

void publish_job(JobSlot& slot, Job job) { slot.publish(std::move(job)); }

RefreshClock RefreshClock::real() {
  return {[] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
          [](uint64_t seconds) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
            co_await timer.async_wait(asio::use_awaitable);
          }};
}

void coordinator(std::string host, uint16_t port, uint64_t k, std::shared_ptr<JobSlot> slot,
                 asio::io_context& runtime, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> push, RefreshClock clock) {
  if (stop->load()) return;
  while (true) {
    int n = push->load() ? 46 : 3;
    while (--n > 0) {
      if (stop->load()) return;
      clock.second();
    }
    if (stop->load()) return;
    std::array<uint8_t, 32> key_before = slot->current()->job_key;
    // Wrapped in an optional: a blocking run needs a default value.
    auto poll = [](std::string h, uint16_t p) -> asio::awaitable<std::optional<Result<MiningInfo>>> {
      co_return co_await pool::get_mining_info(std::move(h), p);
    };
    Result<MiningInfo> info = *pool::run_blocking(runtime, poll(host, port));
    if (info.ok()) {
      Result<Job> job = setup_job(std::move(*info), k);
      if (job.ok()) slot->replace_if_unchanged(key_before, std::move(*job));
    }
    if (stop->load()) return;
  }
}

asio::awaitable<void> work_channel(std::string host, uint16_t port, std::string wallet, std::string worker,
                                   uint64_t k, std::shared_ptr<JobSlot> slot, std::shared_ptr<std::atomic<bool>> push,
                                   std::shared_ptr<std::atomic<bool>> stop, RefreshClock clock) {
  pool::RetryDelay delay;
  bool announced = false;
  while (true) {
    if (stop->load()) co_return;
    auto connected = co_await pool::WorkChannel::connect(host, port, wallet, worker);
    if (connected.ok()) {
      // Moved out, so that a failed channel closes at the end of this block,
      // not after the back-off.
      pool::WorkChannel channel = std::move(connected->first);
      MiningInfo& first = connected->second;
      if (!channel.push) {
        eprint("[work-channel] pool has no mining.notify push; using polling only\n");
        push->store(false);
        co_return;
      }
      if (!announced) {
        eprint("[work-channel] mining.notify push active (safety poll relaxed)\n");
        announced = true;
      }
      push->store(true);
      delay.reset();
      if (Result<Job> job = setup_job(std::move(first), k); job.ok()) publish_job(*slot, std::move(*job));
      while (true) {
        if (stop->load()) {
          push->store(false);
          co_return;
        }
        auto pushed = co_await channel.next_notify();
        if (!pushed.ok()) break;  // reconnect after the back-off
        if (!*pushed) continue;
        if (Result<Job> job = setup_job(std::move(**pushed), k); job.ok()) {
          eprint("[new job]\n");
          publish_job(*slot, std::move(*job));
        }
      }
    } else if (!pool::is_transient(connected.error())) {
      eprintf("[work-channel] giving up on push ({}); using polling only\n", printable(connected.error()).chain());
      push->store(false);
      co_return;
    }
    push->store(false);
    if (stop->load()) co_return;
    co_await clock.sleep_for(delay.seconds());
    delay.advance();
  }
}

}  // namespace norvel
