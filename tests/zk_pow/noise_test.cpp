/*
 * Tests the noise generators of zk_pow: factor values, factor rows, index pairs, permutation pair
 * lists, the noise of chosen rows and columns, and the jackpot hash. `block` and `factor` rebuild
 * the expected values from raw keyed BLAKE3 digests of hand-laid 64-byte messages, and each test
 * compares them with the library's result. Rows come from the factor stream (counter at byte 0)
 * and pairs from the pair stream (counter at byte 4). Both streams are labelled by the side's
 * name.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "api/proof_utils.hpp"
#include "circuit/norvel_noise.hpp"

using norvel_blake3::blake3_digest;
using norvel_blake3::Hash32;
using zk_pow::IndexPair;

namespace {

// A key with every byte set to `v`, so different small values give different keys.
Hash32 key_of(uint8_t v) {
  Hash32 k;
  k.fill(v);
  return k;
}

// The noise block as written out by hand: counter in byte 0 (factor stream)
// or byte 4 (pair stream), the label's text at byte 32.
Hash32 block(bool pair_stream, const char* label, const Hash32& key, uint32_t counter) {
  // The message starts all zero, so any byte not written below stays zero.
  std::array<uint8_t, 64> m{};
  const size_t at = pair_stream ? 4 : 0;
  // The counter is written little-endian: byte `at` holds the low byte.
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(counter >> (8 * i));
  // The label is copied without its terminator and must fit in bytes 32..63.
  for (size_t i = 0; label[i]; ++i) m[32 + i] = static_cast<uint8_t>(label[i]);
  return blake3_digest(m, key);
}

// Keeps the low six bits (0..63) and shifts them to -32..31. For example 0x81 keeps 1, giving -31,
// and 0xff keeps 63, giving 31.
int8_t factor(uint8_t v) { return static_cast<int8_t>((v & 63) - 32); }

TEST(FactorValue, MapsLowSixBits) {
  const std::vector<std::pair<uint8_t, int8_t>> cases = {
      {0x00, -32}, {0x3f, 31}, {0xff, 31}, {0x40, -32}, {0x20, 0}, {0x81, -31}};
  for (auto [v, want] : cases) EXPECT_EQ(zk_pow::factor_value(v), want) << int(v);
}

TEST(FactorRow, Rank128RowIsFourConsecutiveBlocks) {
  const Hash32 key = key_of(3);
  // A rank-128 row is 128 bytes, four 32-byte blocks. Counters start at 1, so row r uses counters
  // 4r+1..4r+4 (row 1000: 4001..4004).
  for (uint64_t row : {0, 1, 1000}) {
    std::vector<int8_t> want;
    for (uint32_t c = 1; c <= 4; ++c)
      for (uint8_t v : block(false, "A_tensor", key, static_cast<uint32_t>(4 * row + c)))
        want.push_back(factor(v));
    EXPECT_EQ(zk_pow::factor_row(zk_pow::kLabelA, key, 128, row), want) << row;
  }
}

TEST(FactorRow, RowsNotAlignedToBlocksTakeTheirByteRange) {
  const Hash32 key = key_of(9);
  // r = 48: row 1 is stream bytes 48..95 = bytes 16..31 of block 1 and block 2.
  const Hash32 b1 = block(false, "B_tensor", key, 2);
  const Hash32 b2 = block(false, "B_tensor", key, 3);
  std::vector<int8_t> want;
  for (size_t i = 16; i < 32; ++i) want.push_back(factor(b1[i]));
  for (uint8_t v : b2) want.push_back(factor(v));
  EXPECT_EQ(zk_pow::factor_row(zk_pow::kLabelB, key, 48, 1), want);
  // r = 5: row 7 is bytes 35..39, inside block 1.
  std::vector<int8_t> short_row;
  // Row 7 at r = 5 is stream bytes 35..39, which are bytes 3..7 of block 1.
  for (size_t i = 3; i < 8; ++i) short_row.push_back(factor(b1[i]));
  EXPECT_EQ(zk_pow::factor_row(zk_pow::kLabelB, key, 5, 7), short_row);
}

TEST(IndexPair, Rank128Examples) {
  // Worked: w = 0 gives a = 0 and b = 0 ^ (1 + 0) = 1. w = 0xffffffff gives a = 127; 127·w >> 32
  // is 126, so b = 127 ^ 127 = 0.
  EXPECT_EQ(zk_pow::index_pair(0, 128), (IndexPair{0, 1}));
  EXPECT_EQ(zk_pow::index_pair(0xffffffffu, 128), (IndexPair{127, 0}));
  // The step samples about 256 words across the 32-bit range. The XOR mask 1 + (127w >> 32) lies
  // in 1..127, so b differs from a and stays below 128.
  for (uint64_t w = 0; w <= 0xffffffffull; w += 0x01000193ull) {
    const auto p = zk_pow::index_pair(static_cast<uint32_t>(w), 128);
    const uint32_t a = static_cast<uint32_t>(w % 128);
    ASSERT_EQ(p.a, a);
    ASSERT_EQ(p.b, a ^ static_cast<uint32_t>(1 + (127 * w >> 32)));
    ASSERT_NE(p.a, p.b);
    ASSERT_LT(p.b, 128u);
  }
}

TEST(GeneratePermutationMatrix, PairsComeFromPairBlockWords) {
  const Hash32 key = key_of(5);
  // Each pair block holds eight 32-bit words. 2050 pairs need groups 0..256, and group 256 holds
  // only pairs 2048 and 2049.
  const auto pairs = zk_pow::generate_permutation_matrix(zk_pow::kLabelA, key, 2050, 128);
  ASSERT_EQ(pairs.size(), 2050u);
  // Groups 0 and 256 (the last one, which uses only words 0 and 1).
  for (uint32_t g : {0u, 256u}) {
    // Group g uses pair-stream counter g+1.
    const Hash32 b = block(true, "A_tensor", key, g + 1);
    for (uint32_t t = 0; t < 8 && 8 * g + t < 2050; ++t) {
      uint32_t w = 0;
      // Word t is bytes 4t..4t+3, read little-endian.
      for (int i = 0; i < 4; ++i) w |= uint32_t{b[4 * t + i]} << (8 * i);
      EXPECT_EQ(pairs[8 * g + t], zk_pow::index_pair(w, 128)) << g << " " << t;
    }
  }
  for (const auto& p : pairs) {
    ASSERT_NE(p.a, p.b);
    ASSERT_LT(p.a, 128u);
    ASSERT_LT(p.b, 128u);
  }
  // The shorter list is a prefix: groups do not depend on K.
  const auto short_pairs = zk_pow::generate_permutation_matrix(zk_pow::kLabelA, key, 100, 128);
  EXPECT_TRUE(std::equal(short_pairs.begin(), short_pairs.end(), pairs.begin()));
}

TEST(GeneratePermutationMatrix, RankMustBeAPowerOfTwo) {
  // 96 is not a power of two; rank 1 is refused as well.
  EXPECT_THROW(zk_pow::generate_permutation_matrix(zk_pow::kLabelA, key_of(1), 8, 96),
               std::logic_error);
  EXPECT_THROW(zk_pow::generate_permutation_matrix(zk_pow::kLabelA, key_of(1), 8, 1),
               std::logic_error);
}

TEST(ComputeNoiseForIndices, RowsAreFactorDifferencesInRequestOrder) {
  const uint64_t k = 300;
  const Hash32 x = key_of(0x58), y = key_of(0x59);
  // Row 5 is asked for twice and out of order; the output keeps request order and repeats it.
  const std::vector<uint64_t> rows = {5, 0, 5};
  const std::vector<uint64_t> cols = {2, 7};
  const auto slice = zk_pow::compute_noise_for_indices(k, 128, {x, y}, rows, cols);
  ASSERT_EQ(slice.a_noise.size(), rows.size() * k);
  ASSERT_EQ(slice.b_noise.size(), cols.size() * k);

  auto check_side = [&](const std::vector<int8_t>& noise, const zk_pow::Label& label,
                        const Hash32& key, const std::vector<uint64_t>& index) {
    const auto pairs = zk_pow::generate_permutation_matrix(label, key, k, 128);
    for (size_t r = 0; r < index.size(); ++r) {
      const auto f = zk_pow::factor_row(label, key, 128, index[r]);
      for (uint64_t p = 0; p < k; ++p) {
        // Two factors in -32..31 differ by at most 63, so each value fits an int8_t.
        const int want = f[pairs[p].a] - f[pairs[p].b];
        ASSERT_EQ(noise[r * k + p], want) << r << " " << p;
        ASSERT_LE(std::abs(want), 63);
      }
    }
  };
  // Side A is checked with key y and side B with key x.
  check_side(slice.a_noise, zk_pow::kLabelA, y, rows);
  check_side(slice.b_noise, zk_pow::kLabelB, x, cols);
}

TEST(ComputeNoiseForIndices, SideAUsesOnlyYAndSideBOnlyX) {
  const Hash32 x = key_of(1), y = key_of(2), other = key_of(3);
  const std::vector<uint64_t> idx = {0, 1, 2};
  const auto base = zk_pow::compute_noise_for_indices(64, 128, {x, y}, idx, idx);
  const auto new_x = zk_pow::compute_noise_for_indices(64, 128, {other, y}, idx, idx);
  const auto new_y = zk_pow::compute_noise_for_indices(64, 128, {x, other}, idx, idx);
  // Swapping the keys changes both sides, so the two keys are not interchangeable.
  const auto swapped = zk_pow::compute_noise_for_indices(64, 128, {y, x}, idx, idx);
  EXPECT_EQ(new_x.a_noise, base.a_noise);
  EXPECT_NE(new_x.b_noise, base.b_noise);
  EXPECT_EQ(new_y.b_noise, base.b_noise);
  EXPECT_NE(new_y.a_noise, base.a_noise);
  EXPECT_NE(swapped.a_noise, base.a_noise);
  EXPECT_NE(swapped.b_noise, base.b_noise);
}

TEST(ComputeJackpotHash, WordsAreHashedLittleEndianInOrder) {
  std::array<uint32_t, 16> words;
  // Words 0..15 are each below 256, so only byte 4i of each little-endian word is nonzero.
  std::iota(words.begin(), words.end(), 0);
  std::array<uint8_t, 64> message{};
  for (int i = 0; i < 16; ++i) message[4 * i] = static_cast<uint8_t>(i);
  const Hash32 key = key_of(0xab);
  EXPECT_EQ(zk_pow::compute_jackpot_hash(words, key), blake3_digest(message, key));
  words[3] = 0x01020304;
  // 0x01020304 in word 3 lands at bytes 12..15 as 04 03 02 01.
  message[12] = 0x04;
  message[13] = 0x03;
  message[14] = 0x02;
  message[15] = 0x01;
  EXPECT_EQ(zk_pow::compute_jackpot_hash(words, key), blake3_digest(message, key));
}

}  // namespace
