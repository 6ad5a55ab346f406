// Developer mode's pure pieces: the transcript mismatch report, the parallel
// benchmark's split of attempt numbers and the summary line.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "main/dev_bench.hpp"
#include "main/dev_checks.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"

namespace norvel {
namespace {

TEST(DevChecks, TranscriptMismatchNamesSliceAndTile) {
  // 3 row tiles x 5 column tiles: word 29 is slice 1, row tile 2, column tile 4.
  std::vector<int32_t> gpu(2 * 15, 0), cpu(2 * 15, 0);
  for (int i : {0, 3, 5, 7, 9, 11, 13, 17, 19}) gpu[i] = i - 6;
  gpu[29] = -3;
  cpu[29] = 4;
  EXPECT_EQ(xored_mismatch_text(gpu, cpu, 29, 3, 5),
            "VALIDATE_XORED mismatch at s=1 ri=2 ci=4: gpu=-3 cpu=4 gpu_nonzero_count=10 "
            "first_nonzero=[(0, -6), (3, -3), (5, -1), (7, 1), (9, 3), (11, 5), (13, 7), (17, 11)]");
  EXPECT_EQ(xored_mismatch_text({0}, {1}, 0, 1, 1),
            "VALIDATE_XORED mismatch at s=0 ri=0 ci=0: gpu=0 cpu=1 gpu_nonzero_count=0 first_nonzero=[]");
}

TEST(DevChecks, FirstDifferenceWithinTheShorterBuffer) {
  std::vector<int8_t> a{1, 2, 3}, b{1, 2, 4, 5}, c{1, 2};
  EXPECT_EQ(first_difference(a, b), 2u);
  EXPECT_EQ(first_difference(a, c), std::nullopt);
  EXPECT_EQ(first_difference(a, a), std::nullopt);
}

// One process, both orders: the transcript check after a fused search, the
// winner check after a separate one. The fused search writes no transcript
// words, so the words the transcript check left stay as they were.
TEST(DevChecks, EachValidationRunsItsOwnSearchPathInAnyOrder) {
  setenv("NORVEL_EMULATED_GPUS", "1", 1);
  unsetenv("SEPARATE_BOUND");
  const uint64_t m = 128, n = 256, k = 2048;
  Job job = dummy_job(k);
  Result<Layout> layout = Layout::create(job.config, m, n);
  ASSERT_TRUE(layout.ok());
  Result<gpu::GpuMiner> miner = gpu::GpuMiner::create(0, m, n, k, *layout);
  ASSERT_TRUE(miner.ok()) << miner.error().chain();
  DevRig rig{DevMode::resident, &*miner, &*layout, m, n, k, false, os_seeded_random()};

  ASSERT_TRUE(validate_bonly(rig, job).ok());  // a fused search first
  ASSERT_TRUE(validate_xored(rig, job).ok());
  const std::vector<int32_t> words = miner->get_xored_with_shape(layout->n_row_tiles);
  ASSERT_TRUE(validate_winner(rig, job).ok());
  EXPECT_EQ(getenv("SEPARATE_BOUND"), nullptr);
  EXPECT_EQ(miner->get_xored_with_shape(layout->n_row_tiles), words);
  ASSERT_TRUE(validate_xored(rig, job).ok());  // separate again after the fused one
  EXPECT_NE(miner->get_xored_with_shape(layout->n_row_tiles), words);
}

TEST(DevBench, ParallelThreadsInterleaveTheAttemptNumbers) {
  EXPECT_EQ(parallel_attempts(10, 3, 0), (std::vector<uint64_t>{0, 3, 6, 9}));  // nonces 11, 17, 23, 29
  EXPECT_EQ(parallel_attempts(10, 3, 1), (std::vector<uint64_t>{1, 4, 7}));     // nonces 13, 19, 25
  EXPECT_EQ(parallel_attempts(10, 3, 2), (std::vector<uint64_t>{2, 5, 8}));
  for (uint64_t total : {0u, 1u, 7u, 10u, 64u})
    for (uint64_t threads : {2u, 3u, 8u}) {
      std::multiset<uint64_t> all;
      for (uint64_t t = 0; t < threads; ++t)
        for (uint64_t j : parallel_attempts(total, threads, t)) all.insert(j);
      std::multiset<uint64_t> expected;
      for (uint64_t j = 0; j < total; ++j) expected.insert(j);
      EXPECT_EQ(all, expected) << total << " over " << threads;
    }
}

TEST(DevBench, SummaryLine) {
  // 128 x 256 x 2048 = 2^26 operations per attempt.
  EXPECT_EQ(bench_summary(4, 1.0, 3.0, 67108864.0, 2),
            "[bench] 4 att in 4.00s = 1.0 att/s | gen 25.0% (250.00 ms/att), search 75.0% (750.00 ms/att) | "
            "0.0 TH/s | hits=2\n");
  EXPECT_EQ(bench_summary(10, 0, 0.5, 1e12, 10),
            "[bench] 10 att in 0.50s = 20.0 att/s | gen 0.0% (0.00 ms/att), search 100.0% (50.00 ms/att) | "
            "20.0 TH/s | hits=10\n");
}

}  // namespace
}  // namespace norvel
