// Host checks of the tensor-core kernels' CuTe code: the accumulator
// ownership that the fold and the CPU twins rely on is the kernels' own
// TiledMMA partition, the global-to-shared copy covers every byte of a stage
// once, the swizzled shared layouts are bijections onto the stage buffers with
// the intended swizzle, and the emulated device's TMA copies and wgmma
// operand reads meet those layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <set>
#include <utility>
#include <vector>

#include "gemm/gemm_g.cuh"
#include "gemm/gemm_gmma_cta.cuh"
#include "gemm/hopper_tma_bound.cuh"
#include "emulated/ptx/tensor_map.hpp"
#include "emulated/ptx/wgmma.hpp"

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

// ---- the emulated device's Hopper operations on the kernels' layouts --------

namespace ptx = norvel::emu::ptx;

std::vector<uint8_t> matrix(int rows, int cols, unsigned seed) {
  std::vector<uint8_t> m(size_t(rows) * cols);
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t((i * 2654435761u + seed) >> 13);
  return m;
}

ptx::TensorMap k_major_map(std::vector<uint8_t> const& m, int rows, int K, uint32_t box_rows) {
  ptx::TensorMap map;
  map.rank = 2;
  map.address = reinterpret_cast<std::uintptr_t>(m.data());
  map.dims[0] = uint64_t(K);
  map.dims[1] = uint64_t(rows);
  map.strides[0] = uint64_t(K);
  map.box[0] = uint32_t(g::kTmaStageK);
  map.box[1] = box_rows;
  map.element_strides[0] = map.element_strides[1] = 1;
  map.swizzle = 3;  // 128 bytes
  return map;
}

ptx::GlobalRead host_reader() {
  return [](uint64_t address, void* out, size_t n) {
    std::memcpy(out, reinterpret_cast<void const*>(address), n);
    return true;
  };
}

// The producer's boxes: stage s of a tile is the K slice s, in ring slot s % 4.
TEST(EmulatedHopper, TmaBoxesLandWhereTheRingLayoutPutsEachElement) {
  const int K = 4 * g::kTmaStageK;
  const std::vector<uint8_t> a = matrix(g::kTmaBlockM, K, 1), b = matrix(g::kTmaBlockN, K, 2);
  const std::vector<int64_t> at_a = offsets(gv::HopperTma::SmemLayoutA{}), at_b = offsets(gv::HopperTma::SmemLayoutB{});
  const uint32_t b_base = uint32_t(cosize(gv::HopperTma::SmemLayoutA{}));
  std::vector<uint8_t> smem(g::kTmaSmemUsed);
  std::string error;
  for (int slot = 0; slot < g::kTmaRing; ++slot) {
    const int32_t coords[] = {slot * g::kTmaStageK, 0};
    ASSERT_EQ(ptx::copy_tile_to_shared(k_major_map(a, g::kTmaBlockM, K, g::kTmaBlockM), coords, smem,
                                       uint32_t(slot * g::kTmaSmemA), host_reader(), &error),
              uint32_t(g::kTmaSmemA))
        << error;
    ASSERT_EQ(ptx::copy_tile_to_shared(k_major_map(b, g::kTmaBlockN, K, g::kTmaBlockN), coords, smem,
                                       b_base + uint32_t(slot * g::kTmaSmemB), host_reader(), &error),
              uint32_t(g::kTmaSmemB))
        << error;
  }
  // The two boxes of a stage are the bytes the full barrier announces.
  EXPECT_EQ(ptx::box_bytes(k_major_map(a, g::kTmaBlockM, K, g::kTmaBlockM)) +
                ptx::box_bytes(k_major_map(b, g::kTmaBlockN, K, g::kTmaBlockN)),
            g::kTmaStageBytes);
  size_t i = 0;
  for (int slot = 0; slot < g::kTmaRing; ++slot)
    for (int r = 0; r < g::kTmaBlockM; ++r)
      for (int k = 0; k < g::kTmaStageK; ++k, ++i)
        ASSERT_EQ(smem[size_t(at_a[i])], a[size_t(r) * K + slot * g::kTmaStageK + k]) << slot << " " << r << " " << k;
  i = 0;
  for (int slot = 0; slot < g::kTmaRing; ++slot)
    for (int r = 0; r < g::kTmaBlockN; ++r)
      for (int k = 0; k < g::kTmaStageK; ++k, ++i)
        ASSERT_EQ(smem[b_base + size_t(at_b[i])], b[size_t(r) * K + slot * g::kTmaStageK + k]) << slot << " " << r << " " << k;
}

// Shared memory holding a stage of A and of B at the layouts' offsets.
template <class LayoutA, class LayoutB>
std::vector<uint8_t> stage_in_layouts(std::vector<uint8_t> const& a, int rows_a, std::vector<uint8_t> const& b,
                                      int rows_b, int cols, int stage) {
  const std::vector<int64_t> at_a = offsets(LayoutA{}), at_b = offsets(LayoutB{});
  const size_t b_base = size_t(cosize(LayoutA{}));
  std::vector<uint8_t> smem(b_base + size_t(cosize(LayoutB{})));
  for (int r = 0; r < rows_a; ++r)
    for (int k = 0; k < cols; ++k) smem[size_t(at_a[(size_t(stage) * rows_a + r) * cols + k])] = a[size_t(r) * cols + k];
  for (int r = 0; r < rows_b; ++r)
    for (int k = 0; k < cols; ++k)
      smem[b_base + size_t(at_b[(size_t(stage) * rows_b + r) * cols + k])] = b[size_t(r) * cols + k];
  return smem;
}

ptx::SharedRead reader_of(std::vector<uint8_t> const& smem) {
  return [&smem](uint32_t at, uint8_t* out, uint32_t n) {
    if (at + n > smem.size()) return false;
    std::memcpy(out, smem.data() + at, n);
    return true;
  };
}

// The descriptors the consumers pass (128-byte swizzle, 1024 bytes per 8
// rows; the k-blocks 32 bytes apart) read the ring's stage, and the four
// wgmmas of a stage give each thread the int32 products of the cells that
// CuTe's partition assigns to its registers.
TEST(EmulatedHopper, WgmmaOverARingStageEqualsTheProductInTheMmaPartition) {
  const int slot = 2;
  const std::vector<uint8_t> a = matrix(g::kTmaBlockM, g::kTmaStageK, 3), b = matrix(g::kTmaBlockN, g::kTmaStageK, 4);
  const std::vector<uint8_t> smem = stage_in_layouts<gv::HopperTma::SmemLayoutA, gv::HopperTma::SmemLayoutB>(
      a, g::kTmaBlockM, b, g::kTmaBlockN, g::kTmaStageK, slot);
  const uint32_t b_base = uint32_t(cosize(gv::HopperTma::SmemLayoutA{}));
  Tensor cC = make_identity_tensor(Shape<Int<g::kTmaBlockM>, Int<g::kTmaBlockN>>{});
  std::string error;
  for (int wg = 0; wg < 2; ++wg) {
    std::vector<int32_t> accum(size_t(ptx::kWarpgroupThreads) * 128);
    for (int kb = 0; kb < g::kTmaStageK / 32; ++kb) {
      const uint32_t a_start = uint32_t(slot * g::kTmaSmemA + wg * 64 * g::kTmaStageK + 32 * kb);
      const uint32_t b_start = b_base + uint32_t(slot * g::kTmaSmemB + 32 * kb);
      const auto da = ptx::decode_matrix_descriptor(0x4000004000000000ull | a_start >> 4);
      const auto db = ptx::decode_matrix_descriptor(0x4000004000000000ull | b_start >> 4);
      const auto sa = ptx::read_kmajor_operand(da, 0, 64, reader_of(smem), &error);
      const auto sb = ptx::read_kmajor_operand(db, 0, g::kTmaBlockN, reader_of(smem), &error);
      ASSERT_TRUE(sa && sb) << error;
      ptx::wgmma_s8_product(g::kTmaBlockN, *sa, true, *sb, true, kb > 0, accum);
    }
    for (int t = 0; t < ptx::kWarpgroupThreads; ++t) {
      Tensor tCcC = gv::HopperTma::Mma{}.get_slice(wg * 128 + t).partition_C(cC);  // (MMA,MMA_M,MMA_N)
      ASSERT_EQ(size(tCcC), 128);
      for (int i = 0; i < 128; ++i) {
        const int row = get<0>(tCcC(i)), col = get<1>(tCcC(i));
        const ptx::FragmentPosition p = ptx::accumulator_position(t, i);
        ASSERT_EQ(row, 64 * wg + p.row) << t << " " << i;
        ASSERT_EQ(col, p.col) << t << " " << i;
        int32_t want = 0;
        for (int k = 0; k < g::kTmaStageK; ++k)
          want += int8_t(a[size_t(row) * g::kTmaStageK + k]) * int8_t(b[size_t(col) * g::kTmaStageK + k]);
        ASSERT_EQ(accum[size_t(t) * 128 + i], want) << "warpgroup " << wg << " thread " << t << " reg " << i;
      }
    }
  }
}

// The CTA kernel's descriptors (64-byte swizzle, 512 bytes per 8 rows) read
// its stages as CuTe lays them out, for each warpgroup's 64 rows.
TEST(EmulatedHopper, GmmaCtaDescriptorsReadItsStages) {
  const int stage = 1;
  const std::vector<uint8_t> a = matrix(g::kGmmaBlockM, g::kGmmaBlockK, 5), b = matrix(g::kGmmaBlockN, g::kGmmaBlockK, 6);
  const std::vector<uint8_t> smem = stage_in_layouts<gv::GemmGmmaCta::SmemLayoutA, gv::GemmGmmaCta::SmemLayoutB>(
      a, g::kGmmaBlockM, b, g::kGmmaBlockN, g::kGmmaBlockK, stage);
  const uint32_t b_base = uint32_t(cosize(gv::GemmGmmaCta::SmemLayoutA{}));
  std::string error;
  for (int kb = 0; kb < g::kGmmaBlockK / 32; ++kb) {
    for (int wg = 0; wg < 3; ++wg) {
      const uint32_t start = uint32_t(stage * g::kGmmaSmemAStage + wg * 64 * g::kGmmaBlockK + 32 * kb);
      const auto op = ptx::read_kmajor_operand(ptx::decode_matrix_descriptor(0x8000002000000000ull | start >> 4), 0, 64,
                                               reader_of(smem), &error);
      ASSERT_TRUE(op) << error;
      for (int r = 0; r < 64; ++r)
        for (int k = 0; k < 32; ++k)
          ASSERT_EQ((*op)[size_t(r) * 32 + k], a[size_t(64 * wg + r) * g::kGmmaBlockK + 32 * kb + k]) << wg << " " << r << " " << k;
    }
    const uint32_t start = b_base + uint32_t(stage * g::kGmmaSmemBStage + 32 * kb);
    const auto op = ptx::read_kmajor_operand(ptx::decode_matrix_descriptor(0x8000002000000000ull | start >> 4), 0,
                                             g::kGmmaBlockN, reader_of(smem), &error);
    ASSERT_TRUE(op) << error;
    for (int r = 0; r < g::kGmmaBlockN; ++r)
      for (int k = 0; k < 32; ++k) ASSERT_EQ((*op)[size_t(r) * 32 + k], b[size_t(r) * g::kGmmaBlockK + 32 * kb + k]);
  }
}

}  // namespace
