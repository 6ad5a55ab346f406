// Device noise against the CPU noise, and the fusion kernels and noise
// launchers against each other.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "circuit/norvel_noise.hpp"
#include "common/noise_blocks.hpp"
#include "emulated_gpus.hpp"
#include "testkit/kernel_testkit.hpp"

namespace {

using namespace norvel;
using testkit::Bytes;
using testkit::Hash;

TEST(NoiseStreams, FactorRowsAndPairsEqualTheCpuStreams) {
  const Hash key = kernel_test::pattern_key(21);
  for (bool side_a : {true, false}) {
    const auto& label = side_a ? zk_pow::kLabelA : zk_pow::kLabelB;
    const auto rows = testkit::factor_rows(side_a, key, 5);
    for (uint64_t r = 0; r < 5; ++r) {
      const auto expected = zk_pow::factor_row(label, key, 128, r);
      EXPECT_EQ(std::vector<int8_t>(rows.begin() + 128 * r, rows.begin() + 128 * (r + 1)), expected) << r;
    }
    for (int32_t k : {2048, 100, 8, 1}) {
      const auto pairs = testkit::index_pairs(side_a, key, k);
      const auto expected = zk_pow::generate_permutation_matrix(label, key, k, 128);
      ASSERT_EQ(pairs.size(), expected.size());
      for (int32_t i = 0; i < k; ++i) {
        EXPECT_EQ(pairs[i] & 0xFF, expected[i].a) << k << " " << i;
        EXPECT_EQ(pairs[i] >> 8, expected[i].b) << k << " " << i;
        EXPECT_NE(pairs[i] & 0xFF, pairs[i] >> 8);
      }
    }
  }
}

// Factor rows with chosen values and pairs that send entry 0 to noise +63
// and entry 1 to noise +50; the rest random.
struct FusionFixture {
  int32_t rows = 3, k = 2048;
  Bytes source;
  std::vector<int8_t> factors;
  std::vector<uint16_t> pairs;

  FusionFixture() {
    source = testkit::generate(uint64_t(rows) * k, 5);
    factors = testkit::factor_rows(true, kernel_test::pattern_key(8), rows);
    pairs = testkit::index_pairs(true, kernel_test::pattern_key(9), k);
    factors[1] = 31, factors[2] = -32;  // row 0: f[1] - f[2] = 63
    factors[3] = 25, factors[4] = -25;  // row 0: f[3] - f[4] = 50
    pairs[0] = 1 | (2 << 8);
    pairs[1] = 3 | (4 << 8);
    source[0] = 63;
    source[1] = 100;  // a caller's value outside the generator's range wraps
  }

  Bytes expected() const {
    Bytes out(source.size());
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < k; ++c) {
        const int v = source[r * k + c] + factors[128 * r + (pairs[c] & 0xFF)] - factors[128 * r + (pairs[c] >> 8)];
        out[r * k + c] = static_cast<int8_t>(static_cast<uint8_t>(v));
      }
    }
    return out;
  }
};

// Pair bytes at or above the rank (stale bytes of a failed launch) index
// inside the factor row; valid pairs are unchanged.
TEST(Fusion, PairBytesStayInsideTheFactorRow) {
  std::vector<int8_t> row(256);
  for (int i = 0; i < 256; ++i) row[i] = static_cast<int8_t>(i * 37 + 11);
  EXPECT_EQ(kc::fuse_element(5, row.data(), 3 + 256 * 127), static_cast<int8_t>(5 + row[3] - row[127]));
  for (uint16_t stale : {0x8000 | 0x83, 0xFFFF, 0xC700 | 0x05}) {
    const uint16_t inside = stale & 0x7F7F;
    EXPECT_EQ(kc::fuse_element(5, row.data(), stale), kc::fuse_element(5, row.data(), inside)) << stale;
  }
}

TEST(Fusion, TheThreeKernelsGiveTheSameBytes) {
  const FusionFixture f;
  const Bytes expected = f.expected();
  EXPECT_EQ(expected[0], 126);
  EXPECT_EQ(expected[1], -106);
  for (auto kernel : {testkit::Fuse::element, testkit::Fuse::eight_columns, testkit::Fuse::shared_row,
                      testkit::Fuse::chosen}) {
    EXPECT_EQ(testkit::fuse(kernel, f.source, f.factors, f.pairs, f.rows, f.k), expected)
        << static_cast<int>(kernel);
  }
}

TEST(Fusion, OtherKUsesTheElementKernel) {
  FusionFixture f;
  f.k = 384;
  f.source.resize(uint64_t(f.rows) * f.k);
  f.pairs.resize(f.k);
  EXPECT_EQ(testkit::fuse(testkit::Fuse::chosen, f.source, f.factors, f.pairs, f.rows, f.k), f.expected());
}

// A' and B' from the CPU noise over every row and column.
void expect_cpu_noise(const testkit::ContextNoise& dn, int32_t m, int32_t n, int32_t k, const Hash& x,
                      const Hash& y) {
  std::vector<uint64_t> rows(m), cols(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  const auto slice = zk_pow::compute_noise_for_indices(k, 128, {x, y}, rows, cols);
  Bytes a(dn.a_plain.size()), b(dn.b_plain.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int8_t>(dn.a_plain[i] + slice.a_noise[i]);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int8_t>(dn.b_plain[i] + slice.b_noise[i]);
  EXPECT_EQ(dn.a_noised, a) << "K " << k;
  EXPECT_EQ(dn.b_noised, b) << "K " << k;
}

TEST(ContextNoise, BothLaunchersEqualTheCpuNoise) {
  const Hash x = kernel_test::pattern_key(60), y = kernel_test::pattern_key(61);
  for (int32_t k : {2048, 384}) {
    const auto serial = testkit::context_noise(128, 256, k, 1, 2, x, y, false);
    const auto parallel = testkit::context_noise(128, 256, k, 1, 2, x, y, true);
    expect_cpu_noise(serial, 128, 256, k, x, y);
    EXPECT_EQ(parallel.a_noised, serial.a_noised);
    EXPECT_EQ(parallel.b_noised, serial.b_noised);
  }
}

TEST(ContextNoise, ASideUsesYAndBSideUsesX) {
  const Hash x = kernel_test::pattern_key(60), y = kernel_test::pattern_key(61);
  const auto normal = testkit::context_noise(128, 256, 384, 1, 2, x, y, true);
  const auto swapped = testkit::context_noise(128, 256, 384, 1, 2, y, x, true);
  EXPECT_NE(normal.a_noised, swapped.a_noised);
  EXPECT_NE(normal.b_noised, swapped.b_noised);
  expect_cpu_noise(swapped, 128, 256, 384, y, x);
}

}  // namespace
