/*
 * Times developer-mode attempts without submitting them, then prints one summary line. run_bench
 * picks the path. Device-generated modes with FULL_PARALLEL of two or more spread the attempts
 * over threads that each build their own miner. Other device-generated runs go through
 * bench_one_context, which can hand the whole count to the library's BATCH or PIPELINE loop, or
 * collect per-stage profiles. All other modes use bench_host, which also times witness generation.
 * Each path fills a Timing, and bench_summary turns its seconds and hits into rates, time shares
 * and TH/s from the M*N*K operation count.
 */
#include "main/dev_bench.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "include/norvelkernel.h"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/stage_table.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the monotonic clock, so a change to the system clock cannot skew a rate.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds one attempt's per-stage milliseconds to running sums. The array length ties the sums to the
// profile's stage count: 8 for the full profile and 12 for the resident one.
template <size_t N>
void add_stage_times(std::array<double, N>& sums, const std::array<float, N>& ms) {
  for (size_t i = 0; i < N; ++i) sums[i] += ms[i];
}

// gen stays zero on device paths, where A and B are made inside the timed search, so the summary
// shows all of their time as search.
struct Timing {
  double gen = 0, search = 0;
  uint64_t hits = 0;
};

// The library's own resident runs, timed by its events alone.
Result<Timing> library_bench(int32_t (*bench)(ZqHandle*, int32_t, float*), gpu::GpuMiner& miner, uint64_t n) {
  // The library takes the count as int32_t, so a larger count is refused rather than truncated.
  if (n > static_cast<uint64_t>(INT32_MAX))
    return Error::fmt("BATCH and PIPELINE run at most {} attempts", INT32_MAX);
  float ms = 0;
  const int32_t hits = bench(miner.handle(), static_cast<int32_t>(n), &ms);
  Timing t;
  // Negative milliseconds or hit counts from the library are clamped to zero before conversion.
  t.search = std::max(ms, 0.0f) / 1000.0;
  t.hits = static_cast<uint64_t>(std::max(hits, 0));
  return t;
}

// Nonces and seed pairs are those of the loop: resident 11 + 2i, full
// (10 + 2i, 11 + 2i). The full profile makes its own A and B, so it needs no
// resident job and takes precedence over the resident one.
Result<Timing> bench_one_context(DevRig& rig, const Job& job, uint64_t n) {
  gpu::GpuMiner& miner = *rig.miner;
  const gpu::Key32 target = job.scaled_target.to_le_bytes();
  const bool full_profile = env_set("FULL_PROFILE"), resident_profile = env_set("BONLY_PROFILE");
  // The resident path is used only when neither FULL_PROFILE nor FULL_AB asks for both matrices to
  // be made per attempt.
  const bool resident = !full_profile && !rig.full_ab;
  // A is prepared once with seed 10, the A seed of the loop's first pair, so every timed attempt
  // only regenerates B.
  if (resident) zq_prepare_a(miner.handle(), job.job_key.data(), target.data(), 10);
  // BATCH and PIPELINE replace the timed loop entirely, and BATCH wins when both are set.
  // BONLY_PROFILE switches both off.
  if (resident && !resident_profile) {
    if (env_set("BATCH")) return library_bench(zq_bench_bonly_batch, miner, n);
    if (env_set("PIPELINE")) return library_bench(zq_bench_bonly_pipeline, miner, n);
  }
  // One untimed warm-up attempt with B seed 2 (seeds 1 and 2 on the full path) stays clear of the
  // loop's odd seeds from 11 upward.
  if (resident)
    (void)miner.mine_full_bonly(2);
  else
    (void)miner.mine_full(job.job_key, 1, 2, target);
  Timing t;
  std::array<double, 8> full_sums{};
  std::array<double, 12> resident_sums{};
  for (uint64_t i = 0; i < n; ++i) {
    // Example: i = 3 gives B seed 17 and, on full paths, A seed 16.
    const uint64_t nonce = 11 + 2 * i;
    std::optional<gpu::Tile> tile;
    auto start = Clock::now();
    if (full_profile) {
      auto [hit, ms] = miner.mine_full_profile(job.job_key, nonce - 1, nonce, target);
      t.search += seconds_since(start);
      tile = hit;
      add_stage_times(full_sums, ms);
    } else if (rig.full_ab || !resident_profile) {
      Result<std::optional<gpu::Tile>> found =
          rig.full_ab ? miner.mine_full(job.job_key, nonce - 1, nonce, target) : miner.mine_full_bonly(nonce);
      t.search += seconds_since(start);
      // A failed attempt still adds its time but never a hit.
      if (found.ok()) tile = *found;
    } else {
      auto [hit, ms] = miner.mine_full_bonly_profile(nonce);
      t.search += seconds_since(start);
      tile = hit;
      add_stage_times(resident_sums, ms);
    }
    if (tile) ++t.hits;
  }
  if (full_profile) eprint(format_full_profile_table(full_sums, n));
  if (resident_profile) eprint(format_bonly_profile_table(resident_sums, n));
  return t;
}

// Everything a parallel benchmark thread owns.
struct ParallelShare {
  Layout layout;
  // Shape for the thread's own miner; thread, threads and total select its share of attempts
  // through parallel_attempts.
  uint64_t m, n, k;
  gpu::Key32 job_key, target;
  uint64_t thread, threads, total;
  bool full;
};

// Each thread builds its own miner on device 0. A creation failure is printed and thrown, so the
// wrapper in bench_parallel marks the thread as failed.
uint64_t parallel_thread(const ParallelShare& p) {
  Result<gpu::GpuMiner> created = gpu::GpuMiner::create(0, p.m, p.n, p.k, p.layout);
  if (!created.ok()) {
    eprintf("[bench] {}\n", created.error().message());
    throw std::runtime_error(created.error().message());
  }
  gpu::GpuMiner miner = std::move(*created);
  if (!p.full) zq_prepare_a(miner.handle(), p.job_key.data(), p.target.data(), 10);
  // Warm-up seeds are offset by the thread number (1000 + t, 2000 + t), so threads do not repeat
  // one another's warm-up.
  if (p.full)
    (void)miner.mine_full(p.job_key, p.thread + 1000, p.thread + 2000, p.target);
  else
    (void)miner.mine_full_bonly(p.thread + 2000);
  uint64_t hits = 0;
  // Attempt j uses the same seeds as single-context attempt j, namely (2j + 10, 2j + 11). Example:
  // thread 1 of 3 with total 7 runs j = 1 and 4, giving B seeds 13 and 19.
  for (uint64_t j : parallel_attempts(p.total, p.threads, p.thread)) {
    Result<std::optional<gpu::Tile>> tile =
        p.full ? miner.mine_full(p.job_key, 2 * j + 10, 2 * j + 11, p.target) : miner.mine_full_bonly(2 * j + 11);
    if (tile.ok() && tile->has_value()) ++hits;
  }
  return hits;
}

// The clock starts before any thread exists, so each thread's miner creation and warm-up count as
// search time.
Result<Timing> bench_parallel(DevRig& rig, const Job& job, uint64_t n, uint64_t threads) {
  auto start = Clock::now();
  std::vector<uint64_t> hits(threads, 0);
  std::vector<char> failed(threads, 0);
  std::vector<std::thread> pool;
  std::optional<Error> not_started;
  // Starting stops at the first failure. Threads already running are still joined below before
  // that error is returned.
  for (uint64_t t = 0; t < threads && !not_started; ++t) {
    ParallelShare share{*rig.layout, rig.m, rig.n, rig.k, job.job_key, job.scaled_target.to_le_bytes(),
                        t,           threads, n,    rig.full_ab};
    Result<std::thread> started =
        start_thread(rig.start_thread, "FULL_PARALLEL benchmark", [share = std::move(share), &hits, &failed, t] {
          try {
            hits[t] = parallel_thread(share);
          } catch (const std::exception&) {
            failed[t] = 1;
          }
        });
    if (started.ok())
      pool.push_back(std::move(*started));
    else
      not_started = std::move(started).error();
  }
  Timing timing;
  bool any_failed = false;
  for (uint64_t t = 0; t < pool.size(); ++t) {
    pool[t].join();
    any_failed = any_failed || failed[t];
    timing.hits += hits[t];
  }
  // A start failure is reported ahead of any worker failure.
  if (not_started) return std::move(*not_started);
  if (any_failed) return Error("FULL_PARALLEL worker panicked");
  timing.search = seconds_since(start);
  return timing;
}

Timing bench_host(DevRig& rig, const Job& job, uint64_t n) {
  const bool noise = host_noised(rig.mode);
  {
    // The warm-up witness and search are scoped so that their buffers are freed before timing
    // starts.
    Witness warm = dev_witness(rig, job, noise);
    (void)host_search(rig, warm, job);
  }
  Timing t;
  for (uint64_t i = 0; i < n; ++i) {
    auto start = Clock::now();
    Witness w = dev_witness(rig, job, noise);
    t.gen += seconds_since(start);
    start = Clock::now();
    Result<std::optional<gpu::Tile>> tile = host_search(rig, w, job);
    if (tile.ok() && tile->has_value()) ++t.hits;
    t.search += seconds_since(start);
  }
  return t;
}

}  // namespace

// Spreads the remainder over the lowest threads. Example: total 10, threads 4 gives threads 0 and
// 1 three attempts each and threads 2 and 3 two each; thread 1 gets 1, 5, 9. Every j below total
// lands in exactly one thread.
std::vector<uint64_t> parallel_attempts(uint64_t total, uint64_t threads, uint64_t t) {
  const uint64_t count = total / threads + (t < total % threads ? 1 : 0);
  std::vector<uint64_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = i * threads + t;
  return out;
}

std::string bench_summary(uint64_t attempts, double gen_seconds, double search_seconds, double ops, uint64_t hits) {
  // The total is clamped to 1e-9 seconds so the rates never divide by zero. TH/s is ops per
  // attempt times attempts per second over 1e12; for example, 512*512*2048 ops at 1000 att/s
  // prints 0.5 TH/s.
  const double total = std::max(gen_seconds + search_seconds, 1e-9);
  const auto n = static_cast<double>(attempts);
  return fmt::format(
      "[bench] {} att in {:.2f}s = {:.1f} att/s | gen {:.1f}% ({:.2f} ms/att), search {:.1f}% ({:.2f} ms/att) | "
      "{:.1f} TH/s | hits={}\n",
      attempts, total, n / total, gen_seconds / total * 100, gen_seconds / n * 1000, search_seconds / total * 100,
      search_seconds / n * 1000, ops * n / total / 1e12, hits);
}

Result<void> run_bench(DevRig& rig, const Job& job, uint64_t n) {
  eprintf("[bench] {} attempts, no submit...\n", n);
  Timing t;
  if (device_generated(rig.mode)) {
    // FULL_PARALLEL defaults to 1, which means a single context.
    const uint64_t threads = env_unsigned("FULL_PARALLEL", 1);
    if (threads >= 2) {
      Result<Timing> parallel = bench_parallel(rig, job, n, threads);
      if (!parallel.ok()) return std::move(parallel).error();
      t = *parallel;
    } else {
      Result<Timing> one = bench_one_context(rig, job, n);
      if (!one.ok()) return std::move(one).error();
      t = *one;
    }
  } else {
    t = bench_host(rig, job, n);
  }
  // Ops per attempt is M*N*K, multiplied in double so large shapes cannot overflow an integer.
  const double ops = static_cast<double>(rig.m) * static_cast<double>(rig.n) * static_cast<double>(rig.k);
  eprint(bench_summary(n, t.gen, t.search, ops, t.hits));
  return {};
}

}  // namespace norvel
