// Resident attempts at 256 x 512 x 2048: the library's batch and pipeline of
// 16 attempts (their own event timings) with the pipeline/batch ratio, and
// the average time of each stage of one timed attempt. Without
// NORVEL_EMULATED_GPUS it runs on one emulated GPU, where every stream is a
// host thread of its own: the pipeline's gain then needs a free core for its
// preparation stream, so machine load moves the ratio
// (--benchmark_repetitions=N shows by how much).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "gpu/gpu_miner.hpp"
#include "include/norvelkernel.h"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/stage_table.hpp"

namespace {

constexpr uint64_t kM = 256, kN = 512, kK = 2048;
constexpr int32_t kAttempts = 16;

// One prepared context for every case: preparing it costs more than a case.
norvel::gpu::GpuMiner& miner() {
  static std::unique_ptr<norvel::gpu::GpuMiner> m = [] {
    setenv("NORVEL_EMULATED_GPUS", "1", 0);
    norvel::MiningInfo info;
    info.header_bytes.assign(76, 0x5a);
    info.target_text = "1000000000000000000000000000000";
    info.target_value = *norvel::U256::from_decimal(info.target_text);
    norvel::Job job = norvel::setup_job(info, kK).value();
    norvel::Layout layout = norvel::Layout::create(norvel::build_config(kK), kM, kN).value();
    auto made = std::make_unique<norvel::gpu::GpuMiner>(norvel::gpu::GpuMiner::create(0, kM, kN, kK, layout).value());
    const auto target = job.scaled_target.to_le_bytes();
    if (zq_prepare_a(made->handle(), job.job_key.data(), target.data(), 7) != 0) std::abort();
    return made;
  }();
  return *m;
}

// Both runs in each iteration, in alternating order so that a change of
// machine load weighs on both alike; their times and the ratio as counters.
void BM_PipelineOverBatch(benchmark::State& state) {
  ZqHandle* h = miner().handle();
  double batch = 0, pipeline = 0;
  bool batch_first = true;
  for (auto _ : state) {
    float ms_batch = 0, ms_pipeline = 0;
    if (batch_first) benchmark::DoNotOptimize(zq_bench_bonly_batch(h, kAttempts, &ms_batch));
    benchmark::DoNotOptimize(zq_bench_bonly_pipeline(h, kAttempts, &ms_pipeline));
    if (!batch_first) benchmark::DoNotOptimize(zq_bench_bonly_batch(h, kAttempts, &ms_batch));
    batch_first = !batch_first;
    batch += ms_batch;
    pipeline += ms_pipeline;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["batch_ms"] = batch / n;
  state.counters["pipeline_ms"] = pipeline / n;
  state.counters["ratio"] = pipeline / batch;
}
BENCHMARK(BM_PipelineOverBatch)->Iterations(6)->Unit(benchmark::kMillisecond);

// One timed attempt per iteration; each stage's average in ms as a counter.
void BM_ResidentStages(benchmark::State& state) {
  norvel::gpu::GpuMiner& m = miner();
  std::array<double, 12> sums{};
  uint64_t nonce = 1000;
  for (auto _ : state) {
    auto [tile, ms] = m.mine_full_bonly_profile(nonce++);
    benchmark::DoNotOptimize(tile);
    for (size_t i = 0; i < sums.size(); ++i) sums[i] += ms[i];
  }
  const auto n = static_cast<double>(state.iterations());
  for (size_t i = 0; i < sums.size(); ++i) state.counters[norvel::kBonlyStageLabels[i]] = sums[i] / n;
}
BENCHMARK(BM_ResidentStages)->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
