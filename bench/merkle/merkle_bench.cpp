// Merkle tree construction against its two ceilings: one core's many-input
// BLAKE3 rate times the core count, and the machine's memory read bandwidth.
//
// The 1 GiB cases take seconds; skip them with --benchmark_filter=-.*MiB:1024.*
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "blake3_internal.hpp"
#include "hasher.hpp"
#include "merkle.hpp"

namespace norvel_blake3 {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return data;
}

// The first `bytes` of one shared buffer, grown on demand (single-threaded
// benchmarks only).
std::span<const uint8_t> input(size_t bytes) {
  static std::vector<uint8_t> data;
  if (data.size() < bytes) data = pattern(bytes);
  return std::span<const uint8_t>(data).first(bytes);
}

const Hash32 kKey = [] {
  Hash32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(3 * i + 1);
  return k;
}();

const int kCores = static_cast<int>(std::thread::hardware_concurrency());

// Arg 0: size in MiB; arg 1: threads of the pool.
tbb::task_arena arena_for(const benchmark::State& state) {
  return tbb::task_arena(static_cast<int>(state.range(1)));
}

// The tree copies the caller's data in.
void BM_TreeFromCopy(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)) * kMiB);
  auto arena = arena_for(state);
  for (auto _ : state) {
    arena.execute([&] {
      MerkleTree tree(data, kKey);
      benchmark::DoNotOptimize(tree.root());
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The caller hands its buffer over; refilling it is not timed.
void BM_TreeFromMoved(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)) * kMiB);
  auto arena = arena_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> owned(data.begin(), data.end());
    state.ResumeTiming();
    arena.execute([&] {
      MerkleTree tree(std::move(owned), kKey);
      benchmark::DoNotOptimize(tree.root());
      state.PauseTiming();  // freeing the tree is not part of the build
    });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Level 0 alone, read from memory: the hashing part of a tree build.
void BM_HashChunks(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)) * kMiB);
  const Blake3Hasher h(kKey);
  Level out(chunk_count(data.size()));
  auto arena = arena_for(state);
  for (auto _ : state) {
    arena.execute([&] { h.hash_chunks_into(data, out); });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Many-input rate over cache-resident data (groups of 64 chunks), per core:
// each benchmark thread hashes its own buffer.
void BM_HashMany(benchmark::State& state) {
  const auto data = pattern(static_cast<size_t>(state.range(0)) * kMiB);
  const Blake3Hasher h(kKey);
  const size_t chunks = data.size() / kChunkLen;
  std::vector<Hash32> out(chunks);
  const uint8_t* inputs[kChunksPerGroup];
  for (auto _ : state) {
    for (size_t first = 0; first < chunks; first += kChunksPerGroup) {
      for (size_t i = 0; i < kChunksPerGroup; ++i) inputs[i] = data.data() + (first + i) * kChunkLen;
      blake3_hash_many(inputs, kChunksPerGroup, kBlocksPerChunk, h.key_words.data(), first, true,
                       kFlagKeyedHash, kFlagChunkStart, kFlagChunkEnd, out[first].data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Memory read bandwidth: a summing pass.
void BM_MemoryRead(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)) * kMiB);
  const auto* words = reinterpret_cast<const uint64_t*>(data.data());
  const size_t n = data.size() / sizeof(uint64_t);
  auto arena = arena_for(state);
  for (auto _ : state) {
    uint64_t sum = arena.execute([&] {
      return tbb::parallel_reduce(
          tbb::blocked_range<size_t>(0, n, 1 << 14), uint64_t{0},
          [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
            return std::accumulate(words + r.begin(), words + r.end(), acc);
          },
          std::plus<>());
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// 64 MiB (A of the largest profiles) and 1 GiB (the largest B), on one
// thread and on all cores.
void sizes_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"MiB", "threads"});
  for (int64_t mib : {64, 1024})
    for (int64_t threads : {1, kCores}) b->Args({mib, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TreeFromCopy)->Apply(sizes_and_threads);
BENCHMARK(BM_TreeFromMoved)->Apply(sizes_and_threads);
BENCHMARK(BM_HashChunks)->Apply(sizes_and_threads);
BENCHMARK(BM_MemoryRead)->Apply(sizes_and_threads);
BENCHMARK(BM_HashMany)
    ->Arg(1)
    ->Threads(1)
    ->Threads(kCores)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvel_blake3

BENCHMARK_MAIN();
