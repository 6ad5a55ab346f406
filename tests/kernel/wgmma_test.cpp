// wgmma on the emulated device: the matrix descriptor, the K-major operand it
// describes in each swizzle mode, the accumulator fragments and the product.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "emulated/ptx/wgmma.hpp"

namespace {

using namespace norvel::emu::ptx;

uint64_t descriptor_bits(uint32_t start, uint32_t leading, uint32_t stride, uint32_t mode) {
  return uint64_t(start >> 4) | uint64_t(leading >> 4) << 16 | uint64_t(stride >> 4) << 32 | uint64_t(mode) << 62;
}

TEST(WgmmaDescriptor, DecodesTheFieldsTheKernelsSet) {
  // The Hopper kernels' constants: 128-byte swizzle with 1024 bytes per 8 rows, 64-byte with 512.
  const MatrixDescriptor a = decode_matrix_descriptor(0x4000004000000000ull | (0x10400 >> 4));
  EXPECT_EQ(a.start, 0x10400u);
  EXPECT_EQ(a.stride, 1024u);
  EXPECT_EQ(a.leading, 0u);
  EXPECT_EQ(a.swizzle, 128u);
  EXPECT_EQ(a.base_offset, 0u);
  const MatrixDescriptor b = decode_matrix_descriptor(0x8000002000000000ull);
  EXPECT_EQ(b.stride, 512u);
  EXPECT_EQ(b.swizzle, 64u);
  EXPECT_EQ(decode_matrix_descriptor(descriptor_bits(0, 0, 0, 3)).swizzle, 32u);
  const MatrixDescriptor c = decode_matrix_descriptor(descriptor_bits(0x3fff0, 0x3fff0, 0x3fff0, 0) | 7ull << 49);
  EXPECT_EQ(c.start, 0x3fff0u);
  EXPECT_EQ(c.leading, 0x3fff0u);
  EXPECT_EQ(c.stride, 0x3fff0u);
  EXPECT_EQ(c.base_offset, 7u);
  EXPECT_EQ(c.swizzle, 0u);
}

TEST(WgmmaDescriptor, AddressesEachSwizzleMode) {
  struct Case {
    uint32_t mode, start, leading, stride, row, kbyte, address;
  } const cases[] = {
      // No swizzle: core matrices of 8 x 16 bytes; LBO steps along K, SBO along rows.
      {0, 0, 128, 256, 0, 0, 0},
      {0, 0, 128, 256, 3, 5, 3 * 16 + 5},
      {0, 0, 128, 256, 3, 21, 128 + 3 * 16 + 5},
      {0, 0, 128, 256, 9, 21, 256 + 128 + 16 + 5},
      // 128-byte swizzle: rows of 128 bytes, chunk ^= row % 8.
      {1, 0, 0, 1024, 1, 0, 128 + 16},
      {1, 32, 0, 1024, 9, 17, 1024 + 128 + ((32 + 17) ^ 16)},
      {1, 64, 0, 1024, 7, 0, 7 * 128 + (64 ^ (7 << 4))},
      // 64-byte swizzle: rows of 64 bytes, chunk ^= (row / 2) % 4.
      {2, 0, 0, 512, 2, 0, 128 + 16},
      {2, 32, 0, 512, 7, 3, 7 * 64 + ((32 + 3) ^ (3 << 4))},
      // 32-byte swizzle: rows of 32 bytes, chunk ^= (row / 4) % 2.
      {3, 0, 0, 256, 4, 0, 128 + 16},
      {3, 0, 0, 256, 3, 16, 3 * 32 + 16},
  };
  for (const Case& c : cases) {
    const MatrixDescriptor d = decode_matrix_descriptor(descriptor_bits(c.start, c.leading, c.stride, c.mode));
    EXPECT_EQ(kmajor_address(d, c.row, c.kbyte), c.address)
        << "mode " << c.mode << " start " << c.start << " row " << c.row << " k " << c.kbyte;
  }
}

TEST(WgmmaFragments, EveryAccumulatorCellBelongsToExactlyOneRegister) {
  EXPECT_EQ(accumulator_position(0, 0).row, 0);
  EXPECT_EQ(accumulator_position(0, 1).col, 1);
  EXPECT_EQ(accumulator_position(0, 2).row, 8);
  EXPECT_EQ(accumulator_position(0, 4).col, 8);
  const FragmentPosition p = accumulator_position(32 + 5, 127);  // warp 1, lane 5, last group
  EXPECT_EQ(p.row, 16 + 1 + 8);
  EXPECT_EQ(p.col, 248 + 2 + 1);
  std::set<std::pair<int, int>> cells;
  for (int t = 0; t < kWarpgroupThreads; ++t)
    for (int r = 0; r < 128; ++r) {
      const FragmentPosition q = accumulator_position(t, r);
      ASSERT_TRUE(q.row >= 0 && q.row < 64 && q.col >= 0 && q.col < 256);
      cells.emplace(q.row, q.col);
    }
  EXPECT_EQ(cells.size(), 64u * 256u);
}

// An operand placed in shared memory in a mode's layout reads back as the
// matrix, and the product of two such operands is the int32 product.
TEST(WgmmaProduct, EqualsTheIntegerProductInEveryLayout) {
  std::mt19937 rng(7);
  const int n = 256;
  std::vector<uint8_t> a(64 * 32), b(size_t(n) * 32);
  for (uint8_t& v : a) v = uint8_t(rng());
  for (uint8_t& v : b) v = uint8_t(rng());
  struct Mode {
    uint32_t bits, leading, stride;
  } const modes[] = {{0, 128, 256}, {1, 0, 1024}, {2, 0, 512}, {3, 0, 256}};
  for (const Mode& m : modes) {
    // A at 1024 + 32 where the rows are wider than one k-block (a K offset
    // inside the swizzle rows, as the kernels' second k-block), B at 32768.
    std::vector<uint8_t> smem(65536);
    const uint32_t a_start = m.bits == 1 || m.bits == 2 ? 1024 + 32 : 1024, b_start = 32768;
    const MatrixDescriptor da = decode_matrix_descriptor(descriptor_bits(a_start, m.leading, m.stride, m.bits));
    const MatrixDescriptor db = decode_matrix_descriptor(descriptor_bits(b_start, m.leading, m.stride, m.bits));
    std::set<uint32_t> used;
    for (int r = 0; r < 64; ++r)
      for (int k = 0; k < 32; ++k) {
        ASSERT_TRUE(used.insert(kmajor_address(da, r, k)).second) << "mode " << m.bits;
        smem[kmajor_address(da, r, k)] = a[r * 32 + k];
      }
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < 32; ++k) smem[kmajor_address(db, r, k)] = b[r * 32 + k];
    const SharedRead read = [&](uint32_t at, uint8_t* out, uint32_t n) {
      if (at + n > smem.size()) return false;
      std::copy_n(smem.begin() + at, n, out);
      return true;
    };
    std::string error;
    const auto sa = read_kmajor_operand(da, 0, 64, read, &error);
    const auto sb = read_kmajor_operand(db, 0, n, read, &error);
    ASSERT_TRUE(sa && sb) << error;
    EXPECT_EQ(*sa, a) << "mode " << m.bits;
    EXPECT_EQ(*sb, b) << "mode " << m.bits;

    for (const bool is_signed : {true, false}) {
      std::vector<int32_t> accum(size_t(kWarpgroupThreads) * n / 2, 12345);
      wgmma_s8_product(n, *sa, is_signed, *sb, is_signed, false, accum);
      wgmma_s8_product(n, *sa, is_signed, *sb, is_signed, true, accum);  // accumulates: twice the product
      for (int t = 0; t < kWarpgroupThreads; ++t)
        for (int i = 0; i < n / 2; ++i) {
          const FragmentPosition p = accumulator_position(t, i);
          int32_t want = 0;
          for (int k = 0; k < 32; ++k) {
            const int32_t x = is_signed ? int8_t(a[p.row * 32 + k]) : a[p.row * 32 + k];
            const int32_t y = is_signed ? int8_t(b[p.col * 32 + k]) : b[p.col * 32 + k];
            want += x * y;
          }
          ASSERT_EQ(accum[size_t(t) * (n / 2) + i], 2 * want) << "mode " << m.bits << " thread " << t << " reg " << i;
        }
    }
  }
}

// A warp's share: its 16 rows of A read alone give its registers the same values.
TEST(WgmmaProduct, OneWarpsShareNeedsOnlyItsRowsOfA) {
  std::mt19937 rng(11);
  std::vector<uint8_t> a(64 * 32), b(64 * 32);
  for (uint8_t& v : a) v = uint8_t(rng());
  for (uint8_t& v : b) v = uint8_t(rng());
  std::vector<int32_t> whole(size_t(kWarpgroupThreads) * 32);
  wgmma_s8_product(64, a, true, b, false, false, whole);
  std::vector<uint8_t> rows_of_warp_2(a.size(), 0);
  std::copy_n(a.begin() + 32 * 32, 16 * 32, rows_of_warp_2.begin() + 32 * 32);
  std::vector<int32_t> part(32 * 32);
  wgmma_s8_product(64, rows_of_warp_2, true, b, false, false, part, 64, 32);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 64 * 32));
}

TEST(WgmmaProduct, RefusesWhatItDoesNotModel) {
  const SharedRead small = [](uint32_t at, uint8_t* out, uint32_t n) {
    std::fill_n(out, n, uint8_t(0));
    return at + n <= 1024;
  };
  std::string error;
  EXPECT_FALSE(read_kmajor_operand(decode_matrix_descriptor(descriptor_bits(0, 0, 1024, 1)), 0, 64, small, &error));
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_TRUE(read_kmajor_operand(decode_matrix_descriptor(descriptor_bits(0, 0, 1024, 1)), 0, 8, small, &error));
  EXPECT_FALSE(read_kmajor_operand(decode_matrix_descriptor(descriptor_bits(0, 0, 1024, 1) | 1ull << 49), 0, 8, small,
                                   &error));
  EXPECT_NE(error.find("base offset"), std::string::npos) << error;
}

}  // namespace
