/*
 * Tests PeriodicPattern, a set of offsets built from up to three (stride, count) levels. It checks
 * the six-byte form, the validity rules, building a pattern from an explicit sorted offset list,
 * expanding it back to that list, and tile_bases. Table cases compare the exact error message of
 * the first rule that fails. A round trip over a grid of byte forms checks that decoding, encoding
 * and rebuilding agree.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "api/proof.hpp"
#include "api/proof_utils.hpp"

using zk_pow::PeriodicPattern;

namespace {

PeriodicPattern pattern(uint32_t s0, uint32_t c0, uint32_t s1, uint32_t c1, uint32_t s2,
                        uint32_t c2) {
  return {s0, c0, s1, c1, s2, c2};
}

// Two offsets, 0 and 8: stride 8, count 2. The outer levels have count 1 and a stride equal to the
// period, 16.
const PeriodicPattern kRows = pattern(8, 2, 16, 1, 16, 1);
// Pairs of offsets 8j and 8j+1 for j < 32, so 64 offsets in one period of 256.
const PeriodicPattern kCols = pattern(1, 2, 8, 32, 256, 1);

std::vector<uint32_t> column_offsets() {
  std::vector<uint32_t> out;
  for (uint32_t j = 0; j < 32; ++j) {
    out.push_back(8 * j);
    out.push_back(8 * j + 1);
  }
  return out;
}

struct DecodeCase {
  std::vector<uint8_t> bytes;
  std::string error;  // empty: decodes
  PeriodicPattern expected{};
};

TEST(PeriodicPatternFromBytes, DecodesOrRefusesWithTheFirstFailingRule) {
  const std::vector<DecodeCase> cases = {
      {{0, 0, 0, 0, 0, 0}, "", pattern(1, 1, 1, 1, 1, 1)},
      {{7, 1, 0, 0, 0, 0}, "", kRows},
      {{0, 1, 3, 0x1f, 0, 0}, "", kCols},
      {{0, 1, 1, 1, 1, 1}, "", pattern(1, 2, 4, 2, 16, 2)},
      {{0, 0, 1, 0, 0, 0}, "Using non-canonical representation"},
      {{1, 0, 0, 0, 0, 0}, "Using non-canonical representation"},
      {{0, 0, 0, 1, 0, 0}, "Using non-canonical representation"},
      {{0, 1, 1, 0, 0, 0}, "Using non-canonical representation"},
      {{0, 1, 0, 0, 1, 1}, "Using non-canonical representation"},
      {{0, 1, 0, 0, 1, 0}, "Using non-canonical representation"},
      {{0, 1, 0, 1, 0, 0}, "A single stride must not be broken"},
      {{0, 1, 1, 1, 0, 1}, "A single stride must not be broken"},
      {{0xff, 0xff, 0xff, 0xff, 0, 0}, "Pattern must have period <= 2^24"},
      {{0xff, 0xff, 0, 0, 0xff, 0}, "Using non-canonical representation"},
      {{0xff, 0xff, 1, 1, 0xff, 0xff}, "Pattern must have period <= 2^24"},
      {{0, 0, 0, 0, 0}, "Expected 6 bytes, got 5"},
      {{0, 0, 0, 0, 0, 0, 0}, "Expected 6 bytes, got 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto r = PeriodicPattern::from_bytes(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(PeriodicPatternFromBytes, PeriodLimitIsInclusiveAt2To24) {
  // period1 = 65536 * 128 * 2 = 2^24 exactly.
  auto exact = PeriodicPattern::from_bytes(std::vector<uint8_t>{0xff, 0xff, 0x7f, 1, 0, 0});
  ASSERT_TRUE(exact.ok()) << exact.error().chain();
  EXPECT_EQ(exact->stride1 * exact->count1, 1u << 24);
  auto above = PeriodicPattern::from_bytes(std::vector<uint8_t>{0xff, 0xff, 0x80, 1, 0, 0});
  ASSERT_FALSE(above.ok());
  EXPECT_EQ(above.error().message(), "Pattern must have period <= 2^24");
  // The same limit on level 2: period2 = 2^22 * 2 * 2 exactly, then one step more.
  auto exact2 = PeriodicPattern::from_bytes(std::vector<uint8_t>{0xff, 0xff, 0x1f, 1, 1, 1});
  ASSERT_TRUE(exact2.ok()) << exact2.error().chain();
  EXPECT_EQ(uint64_t{exact2->stride2} * exact2->count2, 1u << 24);
  auto above2 = PeriodicPattern::from_bytes(std::vector<uint8_t>{0xff, 0xff, 0x1f, 1, 2, 1});
  ASSERT_FALSE(above2.ok());
  EXPECT_EQ(above2.error().message(), "Pattern must have period <= 2^24");
}

TEST(PeriodicPatternToBytes, EncodesTheFixedPatterns) {
  EXPECT_EQ(kRows.to_bytes(), (std::array<uint8_t, 6>{7, 1, 0, 0, 0, 0}));
  EXPECT_EQ(kCols.to_bytes(), (std::array<uint8_t, 6>{0, 1, 3, 0x1f, 0, 0}));
  // size is count0·count1·count2: 2·1·1 = 2 for the rows and 2·32·1 = 64 for the columns.
  EXPECT_EQ(kRows.size(), 2u);
  EXPECT_EQ(kCols.size(), 64u);
}

TEST(PeriodicPatternIsValid, RefusesOutOfRangeAndNonMultipleStrides) {
  EXPECT_TRUE(kRows.is_valid());
  EXPECT_TRUE(kCols.is_valid());
  EXPECT_FALSE(pattern(1, 2, 3, 2, 6, 1).is_valid());    // stride1 not a multiple of period0
  EXPECT_FALSE(pattern(300, 2, 600, 1, 600, 1).is_valid());  // stride0 above 256
  EXPECT_FALSE(pattern(1, 2, 2, 2, 4, 1).is_valid());    // level 1 without a gap
  EXPECT_FALSE(pattern(0, 2, 0, 1, 0, 1).is_valid());    // zero period
  // A zero count is refused as well.
  EXPECT_FALSE(pattern(1, 1, 1, 1, 1, 0).is_valid());
}

struct ListCase {
  std::vector<uint32_t> offsets;
  std::string error;
  PeriodicPattern expected{};
};

TEST(PeriodicPatternFromList, BuildsOrRefuses) {
  // Level 0 is {0,1}, level 1 steps by 4 and level 2 steps by 16: pattern(1,2,4,2,16,2).
  std::vector<uint32_t> three_by_two = {0, 1, 4, 5, 16, 17, 20, 21};
  std::vector<uint32_t> four_levels;
  for (uint32_t v : three_by_two) four_levels.push_back(v);
  // The copy shifted by 64 would need a fourth doubling level.
  for (uint32_t v : three_by_two) four_levels.push_back(v + 64);
  const std::vector<ListCase> cases = {
      {{0}, "", pattern(1, 1, 1, 1, 1, 1)},
      {{0, 8}, "", kRows},
      {column_offsets(), "", kCols},
      {{0, 2, 4}, "", pattern(2, 3, 6, 1, 6, 1)},
      {three_by_two, "", pattern(1, 2, 4, 2, 16, 2)},
      {{}, "Pattern cannot be empty"},
      {{0, 0}, "Pattern must be sorted and have no duplicates"},
      {{2, 0}, "Pattern must be sorted and have no duplicates"},
      {{1, 2}, "Pattern must start at 0"},
      {{0, 1, 3}, "Pattern is not periodic"},
      {{0, 1, 3, 4}, "Constructed pattern is not valid"},
      {{0, 300}, "Constructed pattern is not valid"},
      {four_levels, "Pattern needs more than three levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offsets));
    auto r = PeriodicPattern::from_list(c.offsets);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Every valid pattern of a broad grid of byte forms: decoding, encoding and
// rebuilding from the offsets all agree, and the offsets are strictly rising.
TEST(PeriodicPatternRoundTrip, ValidPatternsSurviveBothForms) {
  // The grid includes 0 and 255, the edges of each byte.
  const std::vector<uint8_t> values = {0, 1, 2, 3, 7, 15, 31, 255};
  size_t checked = 0;
  for (uint8_t b0 : values)
    for (uint8_t b1 : values)
      for (uint8_t b2 : values)
        for (uint8_t b3 : values)
          for (uint8_t b4 : values)
            for (uint8_t b5 : values) {
              const std::array<uint8_t, 6> bytes{b0, b1, b2, b3, b4, b5};
              auto p = PeriodicPattern::from_bytes(bytes);
              if (!p.ok()) continue;
              // The product of the counts is the list length; larger lists are skipped to keep the
              // run short.
              if (uint64_t{b1 + 1u} * (b3 + 1u) * (b5 + 1u) > 4096) continue;  // keep lists small
              SCOPED_TRACE(::testing::PrintToString(bytes));
              ASSERT_TRUE(p->is_valid());
              ASSERT_EQ(p->to_bytes(), bytes);
              auto list = p->to_list();
              ASSERT_EQ(list.size(), p->size());
              // greater_equal finds any neighbour pair that does not rise strictly, so duplicates
              // fail too.
              ASSERT_TRUE(std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) ==
                          list.end());
              auto rebuilt = PeriodicPattern::from_list(list);
              ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().chain();
              ASSERT_EQ(*rebuilt, *p);
              ++checked;
            }
  // Ensures the grid yields enough valid patterns that the loop is not vacuous.
  EXPECT_GT(checked, 1000u);
}

TEST(PeriodicPatternToList, ListsLevelZeroInsideOuterLevels) {
  EXPECT_EQ(kRows.to_list(), (std::vector<uint32_t>{0, 8}));
  EXPECT_EQ(kCols.to_list(), column_offsets());
  EXPECT_EQ(pattern(1, 2, 4, 2, 16, 2).to_list(),
            (std::vector<uint32_t>{0, 1, 4, 5, 16, 17, 20, 21}));
}

TEST(TileBases, FixedPatternsOverSmallLengths) {
  std::vector<uint64_t> rows(8);
  std::iota(rows.begin(), rows.end(), 0);
  for (uint64_t b = 16; b < 24; ++b) rows.push_back(b);
  // kRows has period 16 and offsets {0,8}. Bases 0..7 fill the first period and 16..23 the second,
  // together covering 0..31.
  EXPECT_EQ(zk_pow::tile_bases(kRows, 32), rows);
  EXPECT_EQ(zk_pow::tile_bases(kCols, 512),
            (std::vector<uint64_t>{0, 2, 4, 6, 256, 258, 260, 262}));
  EXPECT_TRUE(zk_pow::tile_bases(kRows, 0).empty());
  // A length shorter than one period still yields the first period's bases.
  EXPECT_EQ(zk_pow::tile_bases(kRows, 10), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A pattern with zero strides gives no bases.
  EXPECT_TRUE(zk_pow::tile_bases(pattern(0, 2, 0, 1, 0, 1), 16).empty());
}

// The tiles of the bases partition the line when it is a whole number of
// outer periods.
TEST(TileBases, TilesCoverEveryOffsetExactlyOnce) {
  for (const auto& p : {kRows, kCols, pattern(1, 2, 4, 2, 16, 2), pattern(2, 3, 12, 2, 48, 2)}) {
    // Three whole outer periods, so the tiles should land on every offset exactly once.
    const uint64_t len = 3ull * p.stride2 * p.count2;
    std::vector<int> seen(len, 0);
    for (uint64_t base : zk_pow::tile_bases(p, len))
      for (uint32_t o : p.to_list()) {
        ASSERT_LT(base + o, len);
        ++seen[base + o];
      }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  }
}

}  // namespace
