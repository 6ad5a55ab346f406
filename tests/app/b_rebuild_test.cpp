#include "main/b_rebuild.hpp"

#include <random>

#include <gtest/gtest.h>

#include "common/matrix_gen.hpp"

namespace norvel {
namespace {

using Key = std::array<uint8_t, 32>;

// The device's B at `attempt`, replayed rewrite by rewrite from `epoch`.
std::vector<int8_t> naive_b(uint64_t len, uint64_t seed, uint64_t epoch, uint64_t attempt) {
  std::vector<int8_t> b(len);
  generate_matrix(b, seed);
  for (uint64_t a = epoch; a <= attempt; ++a) apply_chunk_rewrite(b, a);
  return b;
}

std::vector<int8_t> as_vec(const std::vector<uint8_t>& s) { return {s.begin(), s.end()}; }

TEST(BRebuild, TwoChunksReplayInOrder) {
  BRebuildCache cache(2048);
  auto b = as_vec(cache.rebuild(0, Key{}, 0, 0, 1));
  std::vector<int8_t> want(2048);
  for (uint64_t i = 0; i < 256; ++i)
    for (int j = 0; j < 8; ++j) want[8 * i + j] = kc::draw_byte(kc::gen_draw(0, i), j);
  for (uint64_t g = 0; g < 8; ++g)
    for (int j = 0; j < 8; ++j) {
      want[960 + 8 * g + j] = kc::draw_byte(kc::gen_draw(0, g), j);          // attempt 0, chunk 0
      want[1984 + 8 * g + j] = kc::draw_byte(kc::gen_draw(1, 8 + g), j);    // attempt 1, chunk 1
    }
  EXPECT_EQ(b, want);
}

TEST(BRebuild, SingleAttemptAtEpochReplaysOnlyItself) {
  BRebuildCache cache(4096);
  EXPECT_EQ(as_vec(cache.rebuild(0, Key{}, 9, 7, 7)), naive_b(4096, 9, 7, 7));
  BRebuildCache fresh(4096);
  EXPECT_EQ(as_vec(fresh.rebuild(0, Key{}, 9, 0, 0)), naive_b(4096, 9, 0, 0));
}

TEST(BRebuild, IncrementalSharesMatchAFreshRebuild) {
  BRebuildCache cache(8 * 1024);
  Key k1{}, k2{};
  k2[0] = 1;
  EXPECT_EQ(as_vec(cache.rebuild(0, k1, 5, 3, 10)), naive_b(8192, 5, 3, 10));
  EXPECT_EQ(as_vec(cache.rebuild(0, k1, 5, 3, 25)), naive_b(8192, 5, 3, 25));
  // An older attempt than the last replay leaves B as it is.
  EXPECT_EQ(as_vec(cache.rebuild(0, k1, 5, 3, 25)), naive_b(8192, 5, 3, 25));
  // A new job with a new epoch regenerates from scratch.
  EXPECT_EQ(as_vec(cache.rebuild(0, k2, 5, 40, 41)), naive_b(8192, 5, 40, 41));
}

TEST(BRebuild, InterleavedWorkersAndLongRunsInRandomSequences) {
  const uint64_t len = 5 * 1024;  // five chunks: long runs wrap many times
  std::mt19937_64 rng(7);
  BRebuildCache cache(len);
  struct W {
    Key key{};
    uint64_t seed, epoch = 0, attempt = 0;
  } w[3] = {{{}, 11}, {{}, 22}, {{}, 33}};
  for (int step = 0; step < 60; ++step) {
    W& x = w[rng() % 3];
    if (rng() % 5 == 0) {  // job change
      x.key[rng() % 32] ^= 1;
      x.epoch = x.attempt;
    }
    x.attempt += rng() % 40;
    ASSERT_EQ(as_vec(cache.rebuild(&x - w, x.key, x.seed, x.epoch, x.attempt)),
              naive_b(len, x.seed, x.epoch, x.attempt))
        << "step " << step;
  }
}

}  // namespace
}  // namespace norvel
