#include "main/run_multi.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "main/job_refresh.hpp"
#include "main/layout.hpp"
#include "main/multi_bench.hpp"
#include "main/status_line.hpp"
#include "main/submitter.hpp"
#include "main/worker.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

std::chrono::nanoseconds status_period(double interval) {
  double seconds = std::isnan(interval) || interval < 1 ? 1.0 : interval;
  // A period beyond what the clock holds waits as long as it can.
  constexpr double kMaxSeconds = 9.0e9;
  seconds = std::min(seconds, kMaxSeconds);
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

namespace {

std::string device_list_text(const std::vector<int32_t>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) out += (i ? ", " : "") + std::to_string(devices[i]);
  return out + "]";
}

}  // namespace

asio::awaitable<Result<void>> run_multi(RunMultiArgs args, asio::io_context& runtime) {
  const size_t n = args.devices.size();
  const double ops = static_cast<double>(args.m) * static_cast<double>(args.n) * static_cast<double>(args.k);
  if (!args.pool_mode)
    eprintf("[norvel-gpu-miner] multi-GPU: {} workers on devices {} | salt=0x{:016x} | {}x{}x{} tiles={}x{}\n", n,
            device_list_text(args.devices), args.salt, args.m, args.n, args.k, args.layout->n_row_tiles,
            args.layout->n_col_tiles);
  if (env_set("BENCH")) co_return run_multi_bench(args, ops);

  auto counters = std::make_shared<ShareCounters>(n);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto worker_failed = std::make_shared<std::atomic<bool>>(false);
  auto submitter_failed = std::make_shared<std::atomic<bool>>(false);
  auto refresh_failed = std::make_shared<std::atomic<bool>>(false);
  auto unbroken = std::make_shared<std::atomic<size_t>>(n);
  const uint64_t cap = submit_queue_cap();
  if (!args.pool_mode) eprintf("[norvel-gpu-miner] submit queue cap: {} captured shares\n", cap);

  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(args.job));
  auto [sender, receiver] = SubmitQueue::create(cap);
  auto push = std::make_shared<std::atomic<bool>>(false);

  // The first thread that cannot be started stops the run before it mines.
  std::optional<Error> not_started;
  auto started = [&](Result<std::thread> t) {
    if (t.ok()) return std::move(*t);
    not_started = std::move(t).error();
    stop->store(true);
    return std::thread();
  };

  // The task runs on a strand so that its abort can be signalled safely.
  auto channel_strand = asio::make_strand(runtime);
  auto channel_abort = std::make_shared<asio::cancellation_signal>();
  bool channel_started = false;
  std::thread coordinator_thread;
  if (args.refetch_every != 0) {
    if (args.credentials) {
      asio::co_spawn(channel_strand,
                     work_channel(args.host, args.port, args.credentials->first, args.credentials->second, args.k,
                                  slot, push, stop),
                     // The handler keeps the signal alive as long as the task.
                     asio::bind_cancellation_slot(channel_abort->slot(), [channel_abort](std::exception_ptr) {}));
      channel_started = true;
    }
    coordinator_thread = started(start_thread(args.start_thread, "coordinator", [host = args.host, port = args.port,
                                                                                 k = args.k, slot, stop, push,
                                                                                 refresh_failed, &runtime] {
      auto fault = catch_thread_fault([&] { coordinator(host, port, k, slot, runtime, stop, push); });
      if (!fault) return;
      eprintf("[coordinator] {}\n", fault->message);
      refresh_failed->store(true);
      stop->store(true);
    }));
  }

  std::thread submitter_thread_handle;
  if (!not_started) {
    SubmitterConfig sub{args.host, args.port, args.login, args.m, args.n, args.k, args.max_shares, args.pool_mode,
                        args.layout};
    submitter_thread_handle = started(start_thread_owning(
        args.start_thread, "submitter",
        [receiver = std::move(receiver), sub = std::move(sub), &runtime, counters, stop, submitter_failed]() mutable {
          submitter_thread(std::move(receiver), std::move(sub), runtime, counters, stop, submitter_failed);
        }));
  }

  // A worker that is never started leaves the barrier at once.
  StartBarrier barrier(static_cast<std::ptrdiff_t>(n + 1));
  std::vector<std::thread> workers;
  for (size_t i = 0; i < n; ++i) {
    if (not_started) {
      barrier.arrive_and_drop();
      continue;
    }
    WorkerArgs w;
    w.index = i;
    w.device = args.devices[i];
    w.m = args.m;
    w.n = args.n;
    w.k = args.k;
    w.no_submit = args.no_submit;
    w.log_hits = args.log_hits;
    w.pool_mode = args.pool_mode;
    w.full_ab = args.full_ab;
    w.salt = args.salt;
    w.layout = args.layout;
    w.slot = slot;
    if (!args.no_submit) w.sender = sender;
    w.counters = counters;
    w.stop = stop;
    w.failed = worker_failed;
    w.unbroken = unbroken;
    w.barrier = &barrier;
    w.cap = cap;
    std::thread t = started(
        start_thread(args.start_thread, "worker", [w = std::move(w)]() mutable { worker_thread(std::move(w)); }));
    if (t.joinable())
      workers.push_back(std::move(t));
    else
      barrier.arrive_and_drop();
  }
  sender.reset();
  barrier.arrive_and_wait();

  auto run_start = Clock::now();
  auto window_start = run_start;
  uint64_t previous_total = 0;
  const auto period = status_period(args.interval);
  asio::steady_timer timer(runtime);
  while (!not_started) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    previous_total = print_status_line(*counters, args.devices, cap, ops, run_start, window_start, previous_total,
                                       args.pool_mode);
    window_start = Clock::now();
    if (stop->load()) break;
  }

  for (auto& w : workers) w.join();
  if (submitter_thread_handle.joinable()) submitter_thread_handle.join();
  if (coordinator_thread.joinable()) coordinator_thread.join();
  if (channel_started)
    asio::post(channel_strand, [channel_abort] { channel_abort->emit(asio::cancellation_type::terminal); });
  if (not_started) co_return std::move(*not_started);
  double secs = std::chrono::duration<double>(Clock::now() - run_start).count();
  eprintf("[norvel-gpu-miner] multi-GPU done: accepted={} submitted={} in {:.0f}s\n", counters->accepted.load(),
          counters->submitted.load(), secs);
  // A supervisor that restarts the miner must see that the run failed.
  if (submitter_failed->load()) co_return Error("mining stopped: the submitter failed");
  if (refresh_failed->load()) co_return Error("mining stopped: job refresh failed");
  if (worker_failed->load()) co_return Error("mining stopped: a GPU worker failed");
  co_return Result<void>();
}

}  // namespace norvel
