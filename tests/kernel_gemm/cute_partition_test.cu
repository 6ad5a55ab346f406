// Host checks of what the emulated device cannot show about the tensor-core
// kernels: the accumulator ownership that the fold and the CPU twins rely on
// is the kernels' own TiledMMA partition, the global-to-shared copy covers
// every byte of a stage once, and the swizzled shared layouts are bijections
// onto the stage buffers with the intended swizzle.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "gemm/gemm_g.cuh"
#include "gemm/gemm_gmma_cta.cuh"
#include "gemm/hopper_tma_bound.cuh"

namespace {

using namespace cute;
namespace g = norvel::gemm;
namespace gv = norvel::gemm::NORVEL_VARIANT_NS;

using Coord = std::pair<int, int>;

template <class Mma, class TileShape>
std::vector<Coord> owned(int thread, TileShape tile) {
  Tensor cC = make_identity_tensor(tile);
  Tensor tCcC = Mma{}.get_slice(thread).partition_C(cC);
  std::vector<Coord> out;
  for (int i = 0; i < size(tCcC); ++i) out.emplace_back(get<0>(tCcC(i)), get<1>(tCcC(i)));
  return out;
}

TEST(Ownership, GemmGThreadsHoldTheRowsAndColumnsTheFoldUses) {
  for (int t = 0; t < g::kThreads; ++t) {
    Tensor tCcC = gv::GemmG::Mma{}.get_slice(t).partition_C(
        make_identity_tensor(Shape<Int<g::kBlockM>, Int<g::kBlockN>>{}));  // (MMA,MMA_M,MMA_N)
    ASSERT_EQ(size<0>(tCcC), 4);
    ASSERT_EQ(size<1>(tCcC), 2);
    ASSERT_EQ(size<2>(tCcC), 16);
    const g::GemmGOwner own = g::gemm_g_owner(t);
    for (int e = 0; e < 4; ++e)
      for (int i = 0; i < 2; ++i)
        for (int n = 0; n < 16; ++n) {
          const auto c = tCcC(e, i, n);
          ASSERT_EQ(get<0>(c), own.first_row[i] + g::kRowTileSpan * (e / 2)) << t << " " << e << i << n;
          ASSERT_EQ(get<1>(c), own.first_col + e % 2 + 16 * n) << t << " " << e << i << n;
        }
  }
}

// A wgmma thread holds exactly one tile: rows r, r + 8 and the 64 columns 2q + {0, 1} + 8n.
template <class Mma, class TileShape>
void expect_one_tile_per_thread(int threads, TileShape tile) {
  for (int t = 0; t < threads; ++t) {
    const g::WgmmaOwner own = g::wgmma_owner(t / 128, t % 128);
    std::set<Coord> expected;
    for (int dr : {0, g::kRowTileSpan})
      for (int n = 0; n < 32; ++n)
        for (int dc : {0, 1}) expected.emplace(own.first_row + dr, 2 * own.col_tile + dc + 8 * n);
    const std::vector<Coord> got = owned<Mma>(t, tile);
    ASSERT_EQ(got.size(), 128u);
    ASSERT_EQ(std::set<Coord>(got.begin(), got.end()), expected) << "thread " << t;
    ASSERT_EQ(own.local_row_tile, (own.first_row / 16) * 8 + own.first_row % 16) << "thread " << t;
  }
}

TEST(Ownership, HopperTmaConsumerThreadsHoldOneTileEach) {
  expect_one_tile_per_thread<gv::HopperTma::Mma>(g::kTmaConsumerThreads,
                                                 Shape<Int<g::kTmaBlockM>, Int<g::kTmaBlockN>>{});
}

TEST(Ownership, GmmaCtaThreadsHoldOneTileEach) {
  expect_one_tile_per_thread<gv::GemmGmmaCta::Mma>(g::kGmmaThreads,
                                                   Shape<Int<g::kGmmaBlockM>, Int<g::kGmmaBlockN>>{});
}

// Every byte of a rows x 64 stage is copied by exactly one thread, thread t
// starting at row t / 4, byte 16 * (t % 4).
template <int Rows>
void expect_copy_covers_stage_once() {
  Tensor c = make_identity_tensor(Shape<Int<Rows>, Int<g::kBlockK>>{});
  std::vector<int> count(Rows * g::kBlockK, 0);
  for (int t = 0; t < g::kThreads; ++t) {
    Tensor part = gv::GemmG::GmemCopy{}.get_slice(t).partition_S(c);  // (CPY,CPY_M,CPY_K)
    ASSERT_EQ(get<0>(part(0)), t / 4);
    ASSERT_EQ(get<1>(part(0)), 16 * (t % 4));
    for (int i = 0; i < size(part); ++i) ++count[get<0>(part(i)) * g::kBlockK + get<1>(part(i))];
  }
  for (int n : count) ASSERT_EQ(n, 1);
}

TEST(Copies, GemmGStagesOfAAndBAreCoveredOnce) {
  expect_copy_covers_stage_once<g::kBlockM>();
  expect_copy_covers_stage_once<g::kBlockN>();
}

TEST(Copies, GmmaCtaStagesOfAAndBAreCoveredOnce) {
  for (int rows : {g::kGmmaBlockM, g::kGmmaBlockN}) {
    std::vector<int> count(rows * g::kGmmaBlockK, 0);
    for (int t = 0; t < g::kGmmaThreads; ++t)
      for (int row = gv::gmma_copy_row(t); row < rows; row += gv::GemmGmmaCta::kCopyRows)
        for (int b = 0; b < 16; ++b) ++count[row * g::kGmmaBlockK + gv::gmma_copy_col(t) + b];
    for (int n : count) ASSERT_EQ(n, 1) << rows;
  }
}

// Byte offset of every (row, k, stage) through a tensor on an aligned buffer,
// so that swizzles applied to the address are included.
alignas(1024) int8_t g_buffer[1 << 18];

template <class Layout>
std::vector<int64_t> offsets(Layout layout) {
  Tensor s = make_tensor(make_smem_ptr(g_buffer), layout);
  std::vector<int64_t> out;
  for (int p = 0; p < size<2>(s); ++p)
    for (int r = 0; r < size<0>(s); ++r)
      for (int k = 0; k < size<1>(s); ++k) out.push_back(raw_pointer_cast(&s(r, k, p)) - g_buffer);
  return out;
}

// A bijection onto [0, stages x rows x row bytes) whose offset is the row-major
// offset with bits (shift + 4 ...) XORed into bits 4 ... (16-byte granules).
template <class Layout>
void expect_swizzled_bijection(Layout layout, int rows, int row_bytes, int stages, int bits) {
  const std::vector<int64_t> got = offsets(layout);
  ASSERT_EQ(int64_t(got.size()), int64_t(rows) * row_bytes * stages);
  std::vector<int> hits(got.size(), 0);
  size_t i = 0;
  for (int p = 0; p < stages; ++p)
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < row_bytes; ++k, ++i) {
        ASSERT_GE(got[i], 0);
        ASSERT_LT(got[i], int64_t(got.size()));
        ++hits[size_t(got[i])];
        const int64_t linear = int64_t(p) * rows * row_bytes + int64_t(r) * row_bytes + k;
        const int64_t mask = ((1 << bits) - 1) << 4;
        ASSERT_EQ(got[i], linear ^ ((linear >> 3) & mask)) << p << " " << r << " " << k;
      }
  for (int h : hits) ASSERT_EQ(h, 1);
}

TEST(SharedLayouts, GemmGStagesAreSwizzledBijections) {
  expect_swizzled_bijection(gv::GemmG::SmemLayoutA{}, g::kBlockM, g::kBlockK, g::kStages, 2);
  expect_swizzled_bijection(gv::GemmG::SmemLayoutB{}, g::kBlockN, g::kBlockK, g::kStages, 2);
  EXPECT_EQ(size_t(cosize(gv::GemmG::SmemLayoutA{})), g::kStages * g::kSmemAStage);
  EXPECT_EQ(size_t(cosize(gv::GemmG::SmemLayoutB{})), g::kStages * g::kSmemBStage);
}

TEST(SharedLayouts, HopperTmaRingIsSwizzledBijection) {
  expect_swizzled_bijection(gv::HopperTma::SmemLayoutA{}, g::kTmaBlockM, g::kTmaStageK, g::kTmaRing, 3);
  expect_swizzled_bijection(gv::HopperTma::SmemLayoutB{}, g::kTmaBlockN, g::kTmaStageK, g::kTmaRing, 3);
}

TEST(SharedLayouts, GmmaCtaStagesAreSwizzledBijections) {
  expect_swizzled_bijection(gv::GemmGmmaCta::SmemLayoutA{}, g::kGmmaBlockM, g::kGmmaBlockK, g::kGmmaStages, 2);
  expect_swizzled_bijection(gv::GemmGmmaCta::SmemLayoutB{}, g::kGmmaBlockN, g::kGmmaBlockK, g::kGmmaStages, 2);
}

}  // namespace
