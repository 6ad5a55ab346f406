#include "main/dev_bench.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "include/norvelkernel.h"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
  double gen = 0, search = 0;
  uint64_t hits = 0;
};

// Nonces and seed pairs are those of the loop: resident 11 + 2i, full
// (10 + 2i, 11 + 2i).
Timing bench_one_context(DevRig& rig, const Job& job, uint64_t n) {
  gpu::GpuMiner& miner = *rig.miner;
  const gpu::Key32 target = job.scaled_target.to_le_bytes();
  const bool full = rig.full_ab;
  Timing t;
  if (full) {
    (void)miner.mine_full(job.job_key, 1, 2, target);
  } else {
    zq_prepare_a(miner.handle(), job.job_key.data(), target.data(), 10);
    (void)miner.mine_full_bonly(2);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t nonce = 11 + 2 * i;
    auto start = Clock::now();
    Result<std::optional<gpu::Tile>> tile =
        full ? miner.mine_full(job.job_key, nonce - 1, nonce, target) : miner.mine_full_bonly(nonce);
    t.search += seconds_since(start);
    if (tile.ok() && tile->has_value()) ++t.hits;
  }
  return t;
}

// Everything a parallel benchmark thread owns.
struct ParallelShare {
  Layout layout;
  uint64_t m, n, k;
  gpu::Key32 job_key, target;
  uint64_t thread, threads, total;
  bool full;
};

uint64_t parallel_thread(const ParallelShare& p) {
  Result<gpu::GpuMiner> created = gpu::GpuMiner::create(0, p.m, p.n, p.k, p.layout);
  if (!created.ok()) {
    eprintf("[bench] {}\n", created.error().message());
    throw std::runtime_error(created.error().message());
  }
  gpu::GpuMiner miner = std::move(*created);
  if (!p.full) zq_prepare_a(miner.handle(), p.job_key.data(), p.target.data(), 10);
  if (p.full)
    (void)miner.mine_full(p.job_key, p.thread + 1000, p.thread + 2000, p.target);
  else
    (void)miner.mine_full_bonly(p.thread + 2000);
  uint64_t hits = 0;
  for (uint64_t j : parallel_attempts(p.total, p.threads, p.thread)) {
    Result<std::optional<gpu::Tile>> tile =
        p.full ? miner.mine_full(p.job_key, 2 * j + 10, 2 * j + 11, p.target) : miner.mine_full_bonly(2 * j + 11);
    if (tile.ok() && tile->has_value()) ++hits;
  }
  return hits;
}

Result<Timing> bench_parallel(DevRig& rig, const Job& job, uint64_t n, uint64_t threads) {
  auto start = Clock::now();
  std::vector<uint64_t> hits(threads, 0);
  std::vector<char> failed(threads, 0);
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t) {
    ParallelShare share{*rig.layout, rig.m, rig.n, rig.k, job.job_key, job.scaled_target.to_le_bytes(),
                        t,           threads, n,    rig.full_ab};
    pool.emplace_back([share = std::move(share), &hits, &failed, t] {
      try {
        hits[t] = parallel_thread(share);
      } catch (const std::exception&) {
        failed[t] = 1;
      }
    });
  }
  Timing timing;
  bool any_failed = false;
  for (uint64_t t = 0; t < threads; ++t) {
    pool[t].join();
    any_failed = any_failed || failed[t];
    timing.hits += hits[t];
  }
  if (any_failed) return Error("FULL_PARALLEL worker panicked");
  timing.search = seconds_since(start);
  return timing;
}

Timing bench_host(DevRig& rig, const Job& job, uint64_t n) {
  const bool noise = host_noised(rig.mode);
  {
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

std::vector<uint64_t> parallel_attempts(uint64_t total, uint64_t threads, uint64_t t) {
  const uint64_t count = total / threads + (t < total % threads ? 1 : 0);
  std::vector<uint64_t> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = i * threads + t;
  return out;
}

std::string bench_summary(uint64_t attempts, double gen_seconds, double search_seconds, double ops, uint64_t hits) {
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
    const uint64_t threads = env_unsigned("FULL_PARALLEL", 1);
    if (threads >= 2) {
      Result<Timing> parallel = bench_parallel(rig, job, n, threads);
      if (!parallel.ok()) return std::move(parallel).error();
      t = *parallel;
    } else {
      // The library's batch, pipeline and stage profiles are not available yet.
      for (const char* name : {"BATCH", "PIPELINE", "FULL_PROFILE", "BONLY_PROFILE"})
        if (env_set(name)) return Error::fmt("{} is not available in this build", name);
      t = bench_one_context(rig, job, n);
    }
  } else {
    t = bench_host(rig, job, n);
  }
  const double ops = static_cast<double>(rig.m) * static_cast<double>(rig.n) * static_cast<double>(rig.k);
  eprint(bench_summary(n, t.gen, t.search, ops, t.hits));
  return {};
}

}  // namespace norvel
