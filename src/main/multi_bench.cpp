#include "main/multi_bench.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/gpu_miner.hpp"
#include "include/norvelkernel.h"
#include "main/layout.hpp"
#include "main/stage_table.hpp"
#include "main/status_line.hpp"
#include "main/thread_boundary.hpp"
#include "main/submit_msg.hpp"
#include "main/worker.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

struct BenchWorkerArgs {
  uint64_t index = 0;
  int32_t device = 0;
  uint64_t m = 0, n = 0, k = 0;
  std::shared_ptr<const Layout> layout;
  uint64_t salt = 0;
  gpu::Key32 job_key{}, target{};
  uint64_t count = 0;
  bool full_ab = false;
};

double seconds_since(Clock::time_point start) {
  return std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-9);
}

// Warm-up, the start barrier, then `count` timed attempts; the number of
// hits. `abandon` ends the timed attempts early once the driver has stopped
// waiting for this worker.
Result<uint64_t> bench_worker(const BenchWorkerArgs& a, StartBarrier& barrier, const std::atomic<bool>& abandon) {
  bool arrived = false;
  // A worker that fails before the start must not keep the others waiting.
  struct Leave {
    StartBarrier& barrier;
    const bool& arrived;
    ~Leave() {
      if (!arrived) barrier.arrive_and_drop();
    }
  } leave{barrier, arrived};

  Result<gpu::GpuMiner> created = gpu::GpuMiner::create(a.device, a.m, a.n, a.k, *a.layout);
  if (!created.ok()) return std::move(created).error();
  gpu::GpuMiner miner = std::move(*created);
  const uint64_t seed = worker_seed(a.salt, a.index);
  // The warm-up's outcome is of no interest; a failing device shows in the
  // timed attempts as attempts without hits.
  if (a.full_ab) {
    (void)miner.mine_full(a.job_key, seed, seed ^ 1, a.target);
  } else {
    (void)zq_prepare_a(miner.handle(), a.job_key.data(), a.target.data(), seed);
    (void)miner.mine_full_bonly(0);
  }
  barrier.arrive_and_wait();
  arrived = true;

  uint64_t hits = 0;
  for (uint64_t j = 0; j < a.count && !abandon.load(std::memory_order_relaxed); ++j) {
    Result<std::optional<gpu::Tile>> tile = a.full_ab
                                                ? miner.mine_full(a.job_key, seed + 2 * j, seed + 2 * j + 1, a.target)
                                                : miner.mine_full_bonly(j + 1);
    if (tile.ok() && tile->has_value()) ++hits;
  }
  return hits;
}

Result<void> aggregate_bench(const RunMultiArgs& args, uint64_t count, double ops) {
  const size_t n = args.devices.size();
  StartBarrier barrier(static_cast<std::ptrdiff_t>(n + 1));
  std::atomic<bool> abandon{false};
  std::vector<std::optional<Result<uint64_t>>> outcomes(n);
  std::vector<std::thread> workers;
  std::optional<Error> not_started;
  for (size_t i = 0; i < n; ++i) {
    if (not_started) {
      barrier.arrive_and_drop();
      continue;
    }
    BenchWorkerArgs a{.index = i,
                      .device = args.devices[i],
                      .m = args.m,
                      .n = args.n,
                      .k = args.k,
                      .layout = args.layout,
                      .salt = args.salt,
                      .job_key = args.job.job_key,
                      .target = args.job.scaled_target.to_le_bytes(),
                      .count = count,
                      .full_ab = args.full_ab};
    Result<std::thread> t = start_thread(args.start_thread, "bench worker", [a = std::move(a), &barrier, &abandon,
                                                                            &outcome = outcomes[i]] {
      try {
        outcome = bench_worker(a, barrier, abandon);
      } catch (const std::exception& broken) {
        outcome = Error(broken.what());
      }
      if (!outcome->ok()) eprintf("[w{} gpu{}] bench worker error: {}\n", a.index, a.device, outcome->error().chain());
    });
    if (t.ok()) {
      workers.push_back(std::move(*t));
    } else {
      // The workers already started stop before their timed attempts.
      not_started = std::move(t).error();
      abandon.store(true);
      barrier.arrive_and_drop();
    }
  }
  barrier.arrive_and_wait();
  const auto start = Clock::now();

  uint64_t hits = 0;
  std::optional<Error> failed = std::move(not_started);
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i].join();
    if (failed) continue;
    if (!outcomes[i]->ok()) {
      // The rest are no longer waited for: they stop after their current
      // attempt, and nothing outlives the call.
      abandon.store(true);
      failed = Error("bench worker panicked");
      continue;
    }
    hits += **outcomes[i];
  }
  if (failed) return std::move(*failed);
  const double seconds = seconds_since(start);
  const uint64_t total = count * n;
  const double attempts = static_cast<double>(total);
  eprintf("[bench] {} att ({}x{}) in {:.2f}s = {:.1f} att/s | {:.1f} TH/s aggregate | hits={}\n", total, count, n,
          seconds, attempts / seconds, attempts * ops / seconds / 1e12, hits);
  return {};
}

Result<void> stage_profile(const RunMultiArgs& args, uint64_t count, double ops) {
  const int32_t device = args.devices.front();
  Result<gpu::GpuMiner> created = gpu::GpuMiner::create(device, args.m, args.n, args.k, *args.layout);
  if (!created.ok()) return std::move(created).error();
  gpu::GpuMiner miner = std::move(*created);
  const gpu::Key32 target = args.job.scaled_target.to_le_bytes();
  (void)zq_prepare_a(miner.handle(), args.job.job_key.data(), target.data(), worker_seed(args.salt, 0));
  (void)miner.mine_full_bonly(0);

  const auto start = Clock::now();
  uint64_t hits = 0;
  std::array<double, 12> sums{};
  for (uint64_t nonce = 1; nonce <= count; ++nonce) {
    auto [tile, ms] = miner.mine_full_bonly_profile(nonce);
    if (tile) ++hits;
    for (size_t s = 0; s < sums.size(); ++s) sums[s] += ms[s];
  }
  const double seconds = seconds_since(start);
  const double attempts = static_cast<double>(count);
  eprintf("[bench] {} att in {:.2f}s = {:.1f} att/s | {:.1f} TH/s aggregate | hits={}\n", count, seconds,
          attempts / seconds, attempts * ops / seconds / 1e12, hits);
  eprint(format_bonly_profile_table(sums, count));
  return {};
}

}  // namespace

Result<void> run_multi_bench(const RunMultiArgs& args, double ops_per_attempt) {
  const uint64_t count = env_unsigned("BENCH", 50);
  eprintf("[bench] {} attempts/worker x {} workers, no submit...\n", count, args.devices.size());
  if (env_set("BONLY_PROFILE") && args.devices.size() == 1 && !args.full_ab)
    return stage_profile(args, count, ops_per_attempt);
  return aggregate_bench(args, count, ops_per_attempt);
}

}  // namespace norvel
