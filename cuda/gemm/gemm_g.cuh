// gemm_g: int8 TN GEMM of A' (M x K) and B' (N x K) whose 128 x 256 block
// tile folds the running sums of each tile into its transcript cell after
// every 128 of K, then hashes the cells (fused), writes them out (write-out)
// or drops them (plain).
#pragma once

#include <cute/tensor.hpp>

#include "gemm/gemm_shape.hpp"
#include "launch/variant.hpp"
#include "gemm/owner.hpp"
#include "gemm/transcript.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

using namespace cute;

// The CuTe pieces of the kernel, one type per table row of its configuration.
struct GemmG {
  // K-major, 64 bytes per row; byte address bits 7-8 are XORed into bits 4-5
  // so that the 8 rows read by one ldmatrix phase hit distinct banks.
  using SmemAtom = decltype(composition(Swizzle<2, 4, 3>{},
                                        Layout<Shape<_8, Int<kBlockK>>, Stride<Int<kBlockK>, _1>>{}));
  using SmemLayoutA =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kBlockM>, Int<kBlockK>, Int<kStages>>{}));
  using SmemLayoutB =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kBlockN>, Int<kBlockK>, Int<kStages>>{}));
  // Thread t copies row t / 4, bytes 16 * (t % 4) .. +15 of a 64 x 64 piece.
  using GmemCopy = decltype(make_tiled_copy(
      Copy_Atom<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, int8_t>{},
      Layout<Shape<_64, _4>, Stride<_4, _1>>{}, Layout<Shape<_1, _16>>{}));
  using SmemCopyA = Copy_Atom<SM75_U32x4_LDSM_N, int8_t>;
  using SmemCopyB = Copy_Atom<SM75_U32x2_LDSM_N, int8_t>;
  // 4 warps along M x 2 along N; warp w has wm = w % 4, wn = w / 4.
  using Mma = decltype(make_tiled_mma(SM80_16x8x32_S32S8S8S32_TN{}, Layout<Shape<_4, _2, _1>>{}));
};

template <bool Fused, bool Write, class ProblemShape, class SmemLayoutA, class GmemCopyA,
          class SmemCopyA, class SmemLayoutB, class GmemCopyB, class SmemCopyB, class TiledMma>
__global__ void gemm_g(ProblemShape shape_MNK, int8_t const* A, int ldA, int8_t const* B, int ldB,
           SmemLayoutA sA_layout, GmemCopyA copy_a, SmemCopyA s2r_atom_a, SmemLayoutB sB_layout,
           GmemCopyB copy_b, SmemCopyB s2r_atom_b, TiledMma mma, uint32_t* xored,
           int32_t const* ro2ri, int32_t const* co2ci, uint32_t const* key,
           uint32_t const* target, int32_t* hit_slot, int depth, int n_row_tiles,
           int n_col_tiles) {
  static_assert(!(Fused && Write), "an instance either hashes or writes its cells");
  CUTE_STATIC_ASSERT_V(size(copy_a) == size(mma));
  CUTE_STATIC_ASSERT_V(size(copy_b) == size(mma));
  CUTE_STATIC_ASSERT_V(size(mma) == Int<kThreads>{});
  CUTE_STATIC_ASSERT_V(size<0>(SmemLayoutA{}) == Int<kBlockM>{});
  CUTE_STATIC_ASSERT_V(size<0>(SmemLayoutB{}) == Int<kBlockN>{});
  CUTE_STATIC_ASSERT_V(size<1>(SmemLayoutA{}) == Int<kBlockK>{});
  CUTE_STATIC_ASSERT_V(size<2>(SmemLayoutA{}) == Int<kStages>{});

  extern __shared__ __align__(128) unsigned char smem[];
  int8_t* smem_a = reinterpret_cast<int8_t*>(smem);
  int8_t* smem_b = smem_a + cosize(sA_layout);
  uint32_t* cells = reinterpret_cast<uint32_t*>(smem_b + cosize(sB_layout));
  int32_t* row_map = reinterpret_cast<int32_t*>(cells + kCells * kCellWords);
  int32_t* col_map = row_map + kBlockM;

  int const tid = threadIdx.x;
  int const row0 = blockIdx.x * kBlockM;
  int const col0 = blockIdx.y * kBlockN;

  // ---- block set-up: tile maps relative to the block, zeroed cells --------
  int32_t const row_base = ro2ri[row0];
  int32_t const col_base = co2ci[col0];
  for (int i = tid; i < kBlockM; i += kThreads) {
    int32_t const v = ro2ri[row0 + i];
    row_map[i] = v < 0 ? -1 : v - row_base;
  }
  for (int i = tid; i < kBlockN; i += kThreads) {
    int32_t const v = co2ci[col0 + i];
    col_map[i] = v < 0 ? -1 : v - col_base;
  }
  for (int i = tid; i < kCells * kCellWords; i += kThreads) cells[i] = 0;

  Tensor mA = make_tensor(make_gmem_ptr(A), make_shape(get<0>(shape_MNK), get<2>(shape_MNK)),
                          make_stride(ldA, Int<1>{}));  // (M,K)
  Tensor mB = make_tensor(make_gmem_ptr(B), make_shape(get<1>(shape_MNK), get<2>(shape_MNK)),
                          make_stride(ldB, Int<1>{}));  // (N,K)
  auto cta_tiler = make_shape(Int<kBlockM>{}, Int<kBlockN>{}, Int<kBlockK>{});
  auto cta_coord = make_coord(blockIdx.x, blockIdx.y, _);
  Tensor gA = local_tile(mA, cta_tiler, cta_coord, Step<_1, X, _1>{});  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, cta_tiler, cta_coord, Step<X, _1, _1>{});  // (BLK_N,BLK_K,k)
  Tensor sA = make_tensor(make_smem_ptr(smem_a), sA_layout);  // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(smem_b), sB_layout);  // (BLK_N,BLK_K,PIPE)

  ThrCopy thr_copy_a = copy_a.get_slice(tid);
  Tensor tAgA = thr_copy_a.partition_S(gA);  // (CPY,CPY_M,CPY_K,k)
  Tensor tAsA = thr_copy_a.partition_D(sA);  // (CPY,CPY_M,CPY_K,PIPE)
  ThrCopy thr_copy_b = copy_b.get_slice(tid);
  Tensor tBgB = thr_copy_b.partition_S(gB);  // (CPY,CPY_N,CPY_K,k)
  Tensor tBsB = thr_copy_b.partition_D(sB);  // (CPY,CPY_N,CPY_K,PIPE)

  ThrMMA thr_mma = mma.get_slice(tid);
  Tensor tCrA = thr_mma.partition_fragment_A(sA(_, _, 0));  // (MMA,MMA_M,MMA_K)
  Tensor tCrB = thr_mma.partition_fragment_B(sB(_, _, 0));  // (MMA,MMA_N,MMA_K)
  Tensor accum = partition_fragment_C(mma, Shape<Int<kBlockM>, Int<kBlockN>>{});  // (MMA,MMA_M,MMA_N)
  clear(accum);

  auto s2r_copy_a = make_tiled_copy_A(s2r_atom_a, mma);
  ThrCopy s2r_thr_a = s2r_copy_a.get_slice(tid);
  Tensor tXsA = s2r_thr_a.partition_S(sA);  // (CPY,MMA_M,MMA_K,PIPE)
  Tensor tXrA = s2r_thr_a.retile_D(tCrA);   // (CPY,MMA_M,MMA_K)
  auto s2r_copy_b = make_tiled_copy_B(s2r_atom_b, mma);
  ThrCopy s2r_thr_b = s2r_copy_b.get_slice(tid);
  Tensor tXsB = s2r_thr_b.partition_S(sB);  // (CPY,MMA_N,MMA_K,PIPE)
  Tensor tXrB = s2r_thr_b.retile_D(tCrB);   // (CPY,MMA_N,MMA_K)

  CUTE_STATIC_ASSERT_V(size<2>(tCrA) == Int<2>{});  // two 32-wide k-blocks per k-tile
  CUTE_STATIC_ASSERT_V(size<1>(accum) == Int<2>{});
  CUTE_STATIC_ASSERT_V(size<2>(accum) == Int<16>{});

  int const k_tiles = size<3>(tAgA);

  // ---- prologue: k-tiles 0 and 1 in flight -------------------------------
  copy(copy_a, tAgA(_, _, _, 0), tAsA(_, _, _, 0));
  copy(copy_b, tBgB(_, _, _, 0), tBsB(_, _, _, 0));
  cp_async_fence();
  int const second = k_tiles > 1 ? 1 : 0;
  copy(copy_a, tAgA(_, _, _, second), tAsA(_, _, _, 1));
  copy(copy_b, tBgB(_, _, _, second), tBsB(_, _, _, 1));
  cp_async_fence();

  cp_async_wait<1>();
  __syncthreads();
  int read_stage = 0;
  int write_stage = kStages - 1;
  copy(s2r_atom_a, tXsA(_, _, 0, read_stage), tXrA(_, _, 0));
  copy(s2r_atom_b, tXsB(_, _, 0, read_stage), tXrB(_, _, 0));

  GemmGOwner const own = gemm_g_owner(tid);
  int const cl = col_map[own.first_col];

  // ---- main loop -----------------------------------------------------------
  int k_blocks = 0;
  for (int k_tile = 0; k_tile < k_tiles; ++k_tile) {
    copy(s2r_atom_a, tXsA(_, _, 1, read_stage), tXrA(_, _, 1));
    copy(s2r_atom_b, tXsB(_, _, 1, read_stage), tXrB(_, _, 1));

    int const fetch = min(k_tile + 2, k_tiles - 1);
    copy(copy_a, tAgA(_, _, _, fetch), tAsA(_, _, _, write_stage));
    copy(copy_b, tBgB(_, _, _, fetch), tBsB(_, _, _, write_stage));
    cp_async_fence();
    write_stage = read_stage;
    read_stage = read_stage + 1 == kStages ? 0 : read_stage + 1;

    cute::gemm(mma, tCrA(_, _, 0), tCrB(_, _, 0), accum);

    cp_async_wait<1>();
    __syncthreads();
    copy(s2r_atom_a, tXsA(_, _, 0, read_stage), tXrA(_, _, 0));
    copy(s2r_atom_b, tXsB(_, _, 0, read_stage), tXrB(_, _, 0));

    cute::gemm(mma, tCrA(_, _, 1), tCrB(_, _, 1), accum);

    // ---- fold: one word per completed 128 of K, up to 2048 --------------
    k_blocks += 2;
    if (k_blocks % 4 == 0 && k_blocks <= 4 * kMaxSlices) {
      int const word = k_blocks / 4 - 1;
      CUTE_UNROLL
      for (int i = 0; i < 2; ++i) {
        int const rl = row_map[own.first_row[i]];
        if (!local_tile_valid(rl, cl)) continue;
        uint32_t v = 0;
        CUTE_UNROLL
        for (int n = 0; n < size<2>(accum); ++n) {
          CUTE_UNROLL
          for (int e = 0; e < size<0>(accum); ++e) v ^= static_cast<uint32_t>(accum(e, i, n));
        }
        atomicXor(&cells[cell_word(rl, cl, word)], v);
      }
    }
  }

  // ---- epilogue --------------------------------------------------------------
  cp_async_wait<0>();
  __syncthreads();
  if constexpr (Fused || Write) {
    int const rl = tid / kColTilesPerBlock, cl_e = tid % kColTilesPerBlock;
    int32_t const R = row_base + rl, C = col_base + cl_e;
    if (!tile_valid(R, C, n_row_tiles, n_col_tiles)) return;
    if constexpr (Fused) {
      uint32_t cell[kCellWords];
      CUTE_UNROLL
      for (int j = 0; j < kCellWords; ++j) cell[j] = cells[cell_slot(tid, j)];
      if (cell_wins(cell, key, target)) record_hit(hit_slot, R * n_col_tiles + C);
    } else {
      int const words = min(depth, kMaxSlices);
      for (int j = 0; j < words; ++j) xored[xored_index(j, R, C, n_row_tiles, n_col_tiles)] = cells[cell_slot(tid, j)];
    }
  }
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
