#include "gpu/gpu_miner.hpp"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "common/constants.hpp"
#include "gpu/cuda_queries.hpp"
#include "include/norvelkernel.h"
#include "main/b_rebuild.hpp"
#include "main/cpu_reference.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"

namespace norvel::gpu {
namespace {

TEST(HitIndex, SplitsIntoTiles) {
  EXPECT_EQ(tile_of_hit(-1, 7), std::nullopt);
  EXPECT_EQ(tile_of_hit(-5, 7), std::nullopt);
  EXPECT_EQ(tile_of_hit(0, 7), (Tile{0, 0}));
  EXPECT_EQ(tile_of_hit(20, 7), (Tile{2, 6}));
}

class EmulatedGpu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("NORVEL_EMULATED_GPUS", "1", 1); }
  static constexpr uint64_t M = 128, N = 256, K = 2048;
  Job job = dummy_job(K);
  Layout layout = *Layout::create(job.config, M, N);
};

TEST_F(EmulatedGpu, OwnsItsContextAndReleasesItOnce) {
  ASSERT_TRUE(set_device(0));
  uint64_t before = mem_info()->free_bytes;
  {
    auto miner = GpuMiner::create(0, M, N, K, layout);
    ASSERT_TRUE(miner.ok()) << miner.error().chain();
    EXPECT_LT(mem_info()->free_bytes, before);
    GpuMiner moved = std::move(*miner);  // one owner: the moved-from holds nothing
    EXPECT_EQ(miner->handle(), nullptr);
    EXPECT_NE(moved.handle(), nullptr);
  }
  EXPECT_EQ(mem_info()->free_bytes, before);
  auto missing = GpuMiner::create(9, M, N, K, layout);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), "zq_init failed (device 9)");
  EXPECT_THROW(GpuMiner::create(0, M + 16, N, K, layout), std::logic_error);  // maps of another shape
}

// The host-noise and device-noise calls against the CPU witness of the same
// matrices: the noise and the winning tile.
TEST_F(EmulatedGpu, NoiseAndSearchMatchTheCpuReference) {
  std::mt19937_64 rng(11);
  Witness w = gen_witness([&](std::span<uint8_t> out) { for (auto& b : out) b = static_cast<uint8_t>(rng()); },
                          M, N, K, job, true);
  BestTile best = best_cpu_tile_and_bound(w, layout, K);
  auto target = best.hash.to_le_bytes();
  auto miner = GpuMiner::create(0, M, N, K, layout);
  ASSERT_TRUE(miner.ok());
  auto [a_noised, b_noised] = miner->gen_noised(w.a_plain.data(), w.b_plain.data(), w.jackpot_key, w.seed_b);
  EXPECT_EQ(a_noised, w.a_noised);
  EXPECT_EQ(b_noised, w.b_noised);
  const Tile want{best.tile.row_tile, best.tile.col_tile};
  EXPECT_EQ(*miner->mine(w.a_noised.data(), w.b_noised.data(), w.jackpot_key, target), want);
  EXPECT_EQ(*miner->mine_gen(w.a_plain.data(), w.b_plain.data(), w.jackpot_key, w.seed_b, w.jackpot_key, target),
            want);
  Key32 zero{};
  EXPECT_EQ(*miner->mine(w.a_noised.data(), w.b_noised.data(), w.jackpot_key, zero), std::nullopt);
}

// The timed attempts return the hits of the untimed ones as tiles, with
// every stage's time.
TEST_F(EmulatedGpu, ProfilesReturnTheHitAsATileWithTheStageTimes) {
  auto timed = GpuMiner::create(0, M, N, K, layout), plain = GpuMiner::create(0, M, N, K, layout);
  ASSERT_TRUE(timed.ok() && plain.ok());
  Key32 ones;
  ones.fill(0xFF);
  auto [full_hit, full_ms] = timed->mine_full_profile(job.job_key, 3, 4, ones);
  EXPECT_NE(full_hit, std::nullopt);
  EXPECT_EQ(full_hit, *plain->mine_full(job.job_key, 3, 4, ones));
  EXPECT_GT(full_ms[7], 0.0f);  // the whole attempt, product included, took time on the device

  for (GpuMiner* m : {&*timed, &*plain}) zq_prepare_a(m->handle(), job.job_key.data(), ones.data(), 9);
  auto [hit, ms] = timed->mine_full_bonly_profile(4);
  EXPECT_NE(hit, std::nullopt);
  EXPECT_EQ(hit, *plain->mine_full_bonly(4));
  EXPECT_GT(ms[11], 0.0f);
  EXPECT_GT(ms[9], 0.0f);  // the search
}

TEST_F(EmulatedGpu, TranscriptWordsHaveTheShapeOfTheLayout) {
  auto miner = GpuMiner::create(0, M, N, K, layout);
  ASSERT_TRUE(miner.ok());
  EXPECT_EQ(miner->get_xored_with_shape(layout.n_row_tiles).size(), 16 * layout.n_row_tiles * layout.n_col_tiles);
  // Fewer row tiles than the context's would let the library write past the buffer.
  EXPECT_THROW(miner->get_xored_with_shape(3), std::logic_error);
}

// The submitter's rebuild of B equals the device's B after any sequence of
// resident attempts, across a job change with its new epoch.
TEST_F(EmulatedGpu, RebuiltBEqualsTheDevicesB) {
  auto miner = GpuMiner::create(0, M, N, K, layout);
  ASSERT_TRUE(miner.ok());
  const uint64_t seed = 0x5eed, b_seed = seed ^ kc::kSeedBXor;
  BRebuildCache cache(N * K);
  std::mt19937_64 rng(3);
  Job second = job;
  second.job_key[0] ^= 1;
  uint64_t attempt = 0;
  for (const Job* j : {&job, &second}) {
    auto target = j->scaled_target.to_le_bytes();
    zq_prepare_a(miner->handle(), j->job_key.data(), target.data(), seed);
    const uint64_t epoch = attempt;
    for (int round = 0; round < 3; ++round) {
      for (uint64_t n = rng() % 300; n > 0; --n) ASSERT_TRUE(miner->mine_full_bonly(attempt++).ok());
      if (attempt == epoch) {
        ASSERT_TRUE(miner->mine_full_bonly(attempt++).ok());
      }
      auto plain = miner->get_plain();
      ASSERT_TRUE(plain.ok());
      auto& [a, b] = *plain;
      const auto& rebuilt = cache.rebuild(0, j->job_key, b_seed, epoch, attempt - 1);
      ASSERT_TRUE(std::equal(b.begin(), b.end(), rebuilt.begin(), rebuilt.end(),
                             [](int8_t x, uint8_t y) { return static_cast<uint8_t>(x) == y; }))
          << "epoch " << epoch << " attempt " << attempt - 1;
    }
  }
}

}  // namespace
}  // namespace norvel::gpu
