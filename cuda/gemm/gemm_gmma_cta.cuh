// gemm_gmma_cta_g: the Hopper variant's non-persistent product for the
// search paths without a fused bound test. Block tile 192 x 256 x 64, three
// warpgroups computing with wgmma from a 2-stage cp.async pipeline; the
// write-out instance stores every tile's word after each 128 of K.
#pragma once

#include <cute/tensor.hpp>

#include "gemm/gemm_shape.hpp"
#include "launch/variant.hpp"
#include "gemm/owner.hpp"
#include "gemm/transcript.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

using namespace cute;

struct GemmGmmaCta {
  // K-major, 64 bytes per row, Swizzle<2,4,3>, 2 stages.
  using SmemAtom = GMMA::Layout_K_SW64_Atom<int8_t>;
  using SmemLayoutA =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kGmmaBlockM>, Int<kGmmaBlockK>, Int<kGmmaStages>>{}));
  using SmemLayoutB =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kGmmaBlockN>, Int<kGmmaBlockK>, Int<kGmmaStages>>{}));
  using Mma = decltype(make_tiled_mma(SM90::GMMA::MMA_64x256x32_S32S8S8_SS_TN{},
                                      Layout<Shape<_3, _1, _1>>{}));
  // Thread t copies row t / 4, bytes 16 * (t % 4) .. +15 of a 96-row piece.
  static constexpr int kCopyRows = kGmmaThreads / 4;
};

// Thread t copies the 16-byte piece at row t / 4, bytes 16 * (t % 4) .. +15
// of a stage, and the same piece every kCopyRows rows after it.
NORVEL_HD int gmma_copy_row(unsigned thread) { return int(thread / 4); }
NORVEL_HD int gmma_copy_col(unsigned thread) { return int(16 * (thread % 4)); }

// One k-tile of rows [row0, row0 + rows) of a K-major matrix into a stage.
// Rows at or past `limit` are zero-filled without touching global memory, so
// a last row block that extends past the matrix reads nothing outside it.
template <class SmemStage>
__device__ __forceinline__ void gmma_load_rows(SmemStage stage, int8_t const* src, int row0, int rows,
                                               int limit, int K, int k_tile) {
  int const r = gmma_copy_row(threadIdx.x), c = gmma_copy_col(threadIdx.x);
  for (int row = r; row < rows; row += GemmGmmaCta::kCopyRows) {
    bool const inside = row0 + row < limit;
    int8_t const* g = inside ? src + int64_t(row0 + row) * K + int64_t(k_tile) * kGmmaBlockK + c : src;
    SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<uint128_t>::copy(*reinterpret_cast<uint128_t const*>(g),
                                                     *reinterpret_cast<uint128_t*>(&stage(row, c)), inside);
  }
}

template <bool Write, class SmemLayoutA, class SmemLayoutB, class TiledMma>
__global__ void __launch_bounds__(kGmmaThreads, 1)
    gemm_gmma_cta_g(int M, int N, int K, int8_t const* A, int8_t const* B, SmemLayoutA sA_layout,
                    SmemLayoutB sB_layout, TiledMma mma, uint32_t* xored, int32_t const* ro2ri,
                    int32_t const* co2ci, int n_row_tiles, int n_col_tiles) {
#if defined(CUTE_ARCH_MMA_SM90A_ENABLED)
  CUTE_STATIC_ASSERT_V(size(mma) == Int<kGmmaThreads>{});
  extern __shared__ __align__(1024) unsigned char smem[];
  Tensor sA = make_tensor(make_smem_ptr(reinterpret_cast<int8_t*>(smem)), sA_layout);  // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(reinterpret_cast<int8_t*>(smem) + cosize(sA_layout)),
                          sB_layout);  // (BLK_N,BLK_K,PIPE)
  int const row0 = blockIdx.x * kGmmaBlockM, col0 = blockIdx.y * kGmmaBlockN;
  int const k_tiles = (K + kGmmaBlockK - 1) / kGmmaBlockK;

  ThrMMA thr_mma = mma.get_thread_slice(threadIdx.x);
  Tensor tCrA = thr_mma.make_fragment_A(thr_mma.partition_A(sA));  // (MMA,MMA_M,MMA_K,PIPE)
  Tensor tCrB = thr_mma.make_fragment_B(thr_mma.partition_B(sB));  // (MMA,MMA_N,MMA_K,PIPE)
  Tensor accum = partition_fragment_C(mma, Shape<Int<kGmmaBlockM>, Int<kGmmaBlockN>>{});  // (MMA,MMA_M,MMA_N)
  CUTE_STATIC_ASSERT_V(size(accum) == Int<128>{});
  clear(accum);

  auto load = [&](int k_tile, int stage) {
    gmma_load_rows(sA(_, _, stage), A, row0, kGmmaBlockM, M, K, k_tile);
    gmma_load_rows(sB(_, _, stage), B, col0, kGmmaBlockN, N, K, k_tile);
    cp_async_fence();
  };

  // ---- prologue --------------------------------------------------------------
  load(0, 0);
  cp_async_wait<0>();
  __syncthreads();

  // ---- main loop -------------------------------------------------------------
  for (int t = 0; t < k_tiles; ++t) {
    int const stage = t % kGmmaStages;
    warpgroup_fence_operand(accum);
    warpgroup_arrive();
    CUTE_UNROLL
    for (int kb = 0; kb < size<2>(tCrA); ++kb)
      cute::gemm(mma, tCrA(_, _, kb, stage), tCrB(_, _, kb, stage), accum);
    warpgroup_commit_batch();
    bool const slice_done = t % 2 == 1;
    if (slice_done) {
      warpgroup_wait<0>();
    } else if (t >= 2) {
      warpgroup_wait<1>();
    }
    // The other stage is overwritten next; every warpgroup must be done with it.
    __syncthreads();
    if (t + 1 < k_tiles) load(t + 1, (t + 1) % kGmmaStages);

    // ---- fold (write-out): the tile's word for this 128 of K ---------------
    if constexpr (Write) {
      if (slice_done && t < 2 * kMaxSlices) {
        warpgroup_fence_operand(accum);
        uint32_t v = 0;
        CUTE_UNROLL
        for (int i = 0; i < size(accum); ++i) v ^= static_cast<uint32_t>(accum(i));
        WgmmaOwner const own = wgmma_owner(threadIdx.x / 128, threadIdx.x % 128);
        int32_t const R = ro2ri[row0] + own.local_row_tile, C = co2ci[col0] + own.col_tile;
        if (tile_valid(R, C, n_row_tiles, n_col_tiles))
          xored[xored_index(t / 2, R, C, n_row_tiles, n_col_tiles)] = v;
      }
    }
    cp_async_wait<0>();
    __syncthreads();
  }
  warpgroup_wait<0>();
  if constexpr (!Write) {
    // The plain product has no result; a store of its fold to the dead stage
    // buffer keeps the compiler from dropping the wgmma.
    warpgroup_fence_operand(accum);
    uint32_t v = 0;
    CUTE_UNROLL
    for (int i = 0; i < size(accum); ++i) v ^= static_cast<uint32_t>(accum(i));
    __syncthreads();
    reinterpret_cast<uint32_t*>(smem)[threadIdx.x] = v;
  }
#endif
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
