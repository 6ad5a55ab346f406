// Job set-up costs paid once per pool job (setup_job) and once per shape
// (Layout::create, here for the largest static profile shape).
#include <benchmark/benchmark.h>

#include "main/job.hpp"
#include "main/layout.hpp"

namespace {

void BM_LayoutCreate(benchmark::State& state) {
  const auto config = norvel::build_config(2048);
  const uint64_t m = static_cast<uint64_t>(state.range(0));
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    auto layout = norvel::Layout::create(config, m, n);
    benchmark::DoNotOptimize(layout);
  }
  state.counters["rows+cols/s"] =
      benchmark::Counter(static_cast<double>(m + n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LayoutCreate)->Args({16384, 65536})->Unit(benchmark::kMicrosecond);

void BM_SetupJob(benchmark::State& state) {
  norvel::MiningInfo info;
  info.header_bytes.resize(76);
  for (size_t i = 0; i < info.header_bytes.size(); ++i) info.header_bytes[i] = static_cast<uint8_t>(i);
  info.header_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKSw==";
  info.target_text = "1000000000000000000000000000000";
  info.target_value = *norvel::U256::from_decimal(info.target_text);
  for (auto _ : state) {
    auto job = norvel::setup_job(info, 2048);
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_SetupJob)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
