#include "main/autotune.hpp"

#include <algorithm>
#include <chrono>

#include "gpu/cuda_queries.hpp"
#include "gpu/gpu_miner.hpp"
#include "main/layout.hpp"
#include "base/output.hpp"

namespace norvel {

Result<AutotuneShape> autotune_shape(int32_t device, uint64_t k, const Job& job, uint64_t seed) {
  uint64_t free_bytes = 0;
  if (gpu::set_device(device))
    if (auto mem = gpu::mem_info()) free_bytes = mem->free_bytes;
  const zk_pow::MiningConfiguration config = build_config(k);
  const auto target = job.scaled_target.to_le_bytes();
  const uint64_t iterations = autotune_iterations();
  eprint("  tuning  : optimizing for your GPU...\n");

  AutotuneShape best{16384, 16384};
  double best_rate = 0;
  for (const AutotuneShape& c : kAutotuneCandidates) {
    if (shape_memory_need(c.m, c.n, k) > free_bytes) continue;
    Result<Layout> layout = Layout::create(config, c.m, c.n);
    if (!layout.ok()) return std::move(layout).error();
    Result<gpu::GpuMiner> miner = gpu::GpuMiner::create(device, c.m, c.n, k, *layout);
    if (!miner.ok()) return std::move(miner).error();
    // Failing attempts return at once: a candidate with any failure would
    // measure as the fastest, so it is skipped.
    if (!miner->prepare_a(job.job_key, target, seed).ok()) continue;
    bool failed = false;
    for (uint64_t nonce = 0; nonce < 5 && !failed; ++nonce) failed = !miner->mine_full_bonly(nonce).ok();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < iterations && !failed; ++i) failed = !miner->mine_full_bonly(100 + i).ok();
    if (failed) continue;
    double seconds = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1e-9);
    double rate = static_cast<double>(c.m) * static_cast<double>(c.n) * static_cast<double>(k) *
                  static_cast<double>(iterations) / seconds / 1e12;
    if (autotune_accepts(c, rate, best_rate)) {
      best = c;
      best_rate = rate;
    }
  }
  return best;
}

}  // namespace norvel
