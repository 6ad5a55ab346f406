/*
 * Checks norvel::Layout::create under the K 2048 configuration. It verifies the per-tile row and
 * column offsets, each tile's base, and the ro2ri and co2ci maps from a row or column to its tile
 * index. A tile covers rows base + each row offset and columns base + each column offset, so the
 * maps must agree with the bases. Shapes whose tiles would reach past the matrix are refused with
 * a message naming the tile and the row it reaches. Empty shapes yield no tiles.
 */
#include <gtest/gtest.h>

#include "main/job.hpp"
#include "main/layout.hpp"

using norvel::Layout;

namespace {

// Built once and shared by every test, so all layouts here use the same patterns.
const zk_pow::MiningConfiguration kConfig = norvel::build_config(2048);

TEST(Layout, SmallShapeBasesAndMaps) {
  auto l = Layout::create(kConfig, 32, 512);
  ASSERT_TRUE(l.ok()) << l.error().chain();
  // Each row tile covers two rows, its base and base + 8; bases 0..7 and 16..23 give 16 tiles
  // covering all 32 rows.
  EXPECT_EQ(l->row_offsets, (std::vector<uint64_t>{0, 8}));
  ASSERT_EQ(l->col_offsets.size(), 64u);
  EXPECT_EQ(l->col_offsets[2], 8u);
  EXPECT_EQ(l->col_offsets[63], 249u);
  EXPECT_EQ(l->row_bases,
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}));
  // Each column tile spans the 64 column offsets from its base, so 8 tiles cover 512 columns.
  EXPECT_EQ(l->col_bases, (std::vector<uint64_t>{0, 2, 4, 6, 256, 258, 260, 262}));
  EXPECT_EQ(l->n_row_tiles, 16u);
  EXPECT_EQ(l->n_col_tiles, 8u);
  // Rows 8..15 are offset 8 of tiles 0..7, and rows 16 and 17 are the bases of tiles 8 and 9.
  const std::vector<int32_t> ro2ri_head = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(std::equal(ro2ri_head.begin(), ro2ri_head.end(), l->ro2ri.begin()));
  const std::vector<int32_t> co2ci_head = {0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1};
  EXPECT_TRUE(std::equal(co2ci_head.begin(), co2ci_head.end(), l->co2ci.begin()));
  // Column 256 is the base of the fifth column tile, index 4.
  EXPECT_EQ(l->co2ci[256], 4);
  // Hit index of (row tile 3, column tile 5).
  EXPECT_EQ(3 * l->n_col_tiles + 5, 29u);
}

// For whole multiples of 16 x 256 every row and column is in exactly one
// tile, and the maps agree with their closed forms and with the bases.
TEST(Layout, MapsMatchClosedFormsAndBases) {
  for (auto [m, n] : {std::pair<uint64_t, uint64_t>{16, 256}, {48, 768}, {1024, 4096}}) {
    SCOPED_TRACE(fmt::format("{}x{}", m, n));
    auto l = Layout::create(kConfig, m, n);
    ASSERT_TRUE(l.ok());
    // A 16 × 256 block holds 8 row tiles and 4 column tiles, which gives m/2 and n/64.
    EXPECT_EQ(l->n_row_tiles, m / 2);
    EXPECT_EQ(l->n_col_tiles, n / 64);
    ASSERT_EQ(l->ro2ri.size(), m);
    ASSERT_EQ(l->co2ci.size(), n);
    for (uint64_t r = 0; r < m; ++r)
      ASSERT_EQ(l->ro2ri[r], static_cast<int32_t>(8 * (r / 16) + r % 8)) << r;
    for (uint64_t c = 0; c < n; ++c)
      ASSERT_EQ(l->co2ci[c], static_cast<int32_t>(4 * (c / 256) + (c % 8) / 2)) << c;
    for (size_t t = 0; t < l->row_bases.size(); ++t)
      for (uint64_t o : l->row_offsets) ASSERT_EQ(l->ro2ri[l->row_bases[t] + o], int32_t(t));
    for (size_t u = 0; u < l->col_bases.size(); ++u)
      for (uint64_t o : l->col_offsets) ASSERT_EQ(l->co2ci[l->col_bases[u] + o], int32_t(u));
  }
}

TEST(Layout, EmptyShapesHaveNoTiles) {
  for (auto [m, n] : {std::pair<uint64_t, uint64_t>{0, 0}, {0, 256}, {16, 0}}) {
    auto l = Layout::create(kConfig, m, n);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->ro2ri.size(), m);
    EXPECT_EQ(l->co2ci.size(), n);
    EXPECT_EQ(l->n_row_tiles * l->n_col_tiles, 0u);
  }
}

TEST(Layout, RefusesShapesWhoseTilesLeaveTheMatrix) {
  struct Case {
    uint64_t m, n;
    std::string error;
  };
  // Row tile 0 with base 0 and offset 8 reaches row 8, past M = 1; column tile 3 has base 6 and
  // last offset 249, reaching row 255 of B when N = 128, and tile 7 from base 262 reaches 511 when
  // N = 300.
  const std::vector<Case> cases = {
      {20, 256, "shape refused: M = 20 leaves row tile 11 reaching row 27 of A"},
      {8, 256, "shape refused: M = 8 leaves row tile 7 reaching row 15 of A"},
      {1, 256, "shape refused: M = 1 leaves row tile 0 reaching row 8 of A"},
      {16, 300, "shape refused: N = 300 leaves column tile 7 reaching row 511 of B"},
      {16, 128, "shape refused: N = 128 leaves column tile 3 reaching row 255 of B"},
  };
  for (const auto& c : cases) {
    auto l = Layout::create(kConfig, c.m, c.n);
    ASSERT_FALSE(l.ok()) << c.m << "x" << c.n;
    EXPECT_EQ(l.error().message(), c.error);
  }
}

}  // namespace
