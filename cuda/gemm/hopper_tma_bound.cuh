// gemm_hopper_tma_bound_g: the fused search of the Hopper variant. A
// persistent grid walks the 128 x 256 block tiles; one producer warp streams
// 128-wide K slices of A' and B' by TMA into a 4-slot ring, two consumer
// warpgroups multiply with wgmma, and every consumer thread, which owns
// exactly one tile, folds its 16 words in registers and hashes them itself.
#pragma once

#include <cute/tensor.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/arch/reg_reconfig.h>

#include "gemm/gemm_shape.hpp"
#include "launch/variant.hpp"
#include "gemm/owner.hpp"
#include "gemm/transcript.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

using namespace cute;

struct HopperTma {
  // K-major, 128 bytes per row, 128-byte swizzle (Swizzle<3,4,3>), 4 slots.
  using SmemAtom = GMMA::Layout_K_SW128_Atom<int8_t>;
  using SmemLayoutA =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kTmaBlockM>, Int<kTmaStageK>, Int<kTmaRing>>{}));
  using SmemLayoutB =
      decltype(tile_to_shape(SmemAtom{}, Shape<Int<kTmaBlockN>, Int<kTmaStageK>, Int<kTmaRing>>{}));
  // Two consumer warpgroups along M, each a 64 x 256 slab.
  using Mma = decltype(make_tiled_mma(SM90::GMMA::MMA_64x256x32_S32S8S8_SS_TN{},
                                      Layout<Shape<_2, _1, _1>>{}));
};

// The launch allows programmatic stream serialisation, under which the grids
// queued before this one need not have completed, nor their writes be
// visible, when it starts. The noise fusion before it writes A' and B', so
// nothing of them is read before this wait, which makes the attribute safe.
__device__ __forceinline__ void wait_for_prior_grids() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  asm volatile("griddepcontrol.wait;" ::: "memory");
#endif
}

template <class LayoutA, class LayoutB, class TmaA, class TmaB, class SmemLayoutA,
          class SmemLayoutB, class TiledMma>
__global__ void __launch_bounds__(kTmaThreads, 1)
    gemm_hopper_tma_bound_g(LayoutA layout_a, LayoutB layout_b, CUTE_GRID_CONSTANT TmaA const tma_a,
                            CUTE_GRID_CONSTANT TmaB const tma_b, int32_t const* ro2ri,
                            int32_t const* co2ci, uint32_t const* key, uint32_t const* target,
                            int32_t* hit_slot, int M, int N, int K, int depth, int n_row_tiles,
                            int n_col_tiles, SmemLayoutA sA_layout, SmemLayoutB sB_layout,
                            TiledMma mma) {
  // The phases are reset per tile: each tile must pass every slot an even
  // number of times, so that the next one starts on phase 0 again.
  static_assert(kTmaStages % kTmaRing == 0 && (kTmaStages / kTmaRing) % 2 == 0,
                "stages / ring must be even for the per-tile phase reset");
  // The bytes announced on a full barrier are exactly what the two TMA boxes
  // (one stage of A and of B) deliver.
  CUTE_STATIC_ASSERT_V(size<0>(SmemLayoutA{}) * size<1>(SmemLayoutA{}) + size<0>(SmemLayoutB{}) * size<1>(SmemLayoutB{}) ==
                       Int<int(kTmaStageBytes)>{});
#if defined(CUTE_ARCH_MMA_SM90A_ENABLED)
  CUTE_STATIC_ASSERT_V(size(mma) == Int<kTmaConsumerThreads>{});
  CUTE_STATIC_ASSERT_V(size<2>(SmemLayoutA{}) == Int<kTmaRing>{});
  (void)K;
  (void)depth;

  extern __shared__ __align__(1024) unsigned char smem[];
  int8_t* smem_a = reinterpret_cast<int8_t*>(smem);
  int8_t* smem_b = smem_a + cosize(sA_layout);
  uint64_t* full = reinterpret_cast<uint64_t*>(smem_b + cosize(sB_layout));
  uint64_t* empty = full + kTmaRing;

  int const warpgroup = threadIdx.x / 128;
  int const warp = threadIdx.x / 32;

  // ---- set-up: barriers ------------------------------------------------------
  if (warp == 0 && elect_one_sync()) {
    CUTE_UNROLL
    for (int s = 0; s < kTmaRing; ++s) {
      initialize_barrier(full[s], 1);
      initialize_barrier(empty[s], kTmaConsumerThreads);
    }
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  wait_for_prior_grids();

  Tensor sA = make_tensor(make_smem_ptr(smem_a), sA_layout);  // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(smem_b), sB_layout);  // (BLK_N,BLK_K,PIPE)
  int const tm = (M + kTmaBlockM - 1) / kTmaBlockM;
  int const tiles = tm * ((N + kTmaBlockN - 1) / kTmaBlockN);

  if (warpgroup == 0) {
    // ---- producer: one elected lane of warp 0 ------------------------------
    cutlass::arch::warpgroup_reg_dealloc<24>();
    if (warp != 0 || !elect_one_sync()) return;
    Tensor mA = tma_a.get_tma_tensor(shape(layout_a));  // (M,K)
    Tensor mB = tma_b.get_tma_tensor(shape(layout_b));  // (N,K)
    Tensor gA = local_tile(mA, Shape<Int<kTmaBlockM>, Int<kTmaStageK>>{}, make_coord(_, _));  // (BLK_M,BLK_K,m,k)
    Tensor gB = local_tile(mB, Shape<Int<kTmaBlockN>, Int<kTmaStageK>>{}, make_coord(_, _));  // (BLK_N,BLK_K,n,k)
    auto [tAgA, tAsA] = tma_partition(tma_a, Int<0>{}, Layout<_1>{}, group_modes<0, 2>(sA),
                                      group_modes<0, 2>(gA));  // (TMA,m,k) (TMA,PIPE)
    auto [tBgB, tBsB] = tma_partition(tma_b, Int<0>{}, Layout<_1>{}, group_modes<0, 2>(sB),
                                      group_modes<0, 2>(gB));  // (TMA,n,k) (TMA,PIPE)
    for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
      int const mb = tile % tm, nb = tile / tm;
      CUTE_UNROLL
      for (int s = 0; s < kTmaStages; ++s) {
        int const slot = s % kTmaRing, phase = (s / kTmaRing) & 1;
        wait_barrier(empty[slot], phase ^ 1);  // a fresh slot passes
        set_barrier_transaction_bytes(full[slot], kTmaStageBytes);
        copy(tma_a.with(full[slot]), tAgA(_, mb, s), tAsA(_, slot));
        copy(tma_b.with(full[slot]), tBgB(_, nb, s), tBsB(_, slot));
      }
    }
    return;
  }

  // ---- consumers -------------------------------------------------------------
  cutlass::arch::warpgroup_reg_alloc<240>();
  int const consumer = warpgroup - 1;
  int const ctid = threadIdx.x - 128;
  ThrMMA thr_mma = mma.get_thread_slice(ctid);
  Tensor tCsA = thr_mma.partition_A(sA);          // (MMA,MMA_M,MMA_K,PIPE)
  Tensor tCsB = thr_mma.partition_B(sB);          // (MMA,MMA_N,MMA_K,PIPE)
  Tensor tCrA = thr_mma.make_fragment_A(tCsA);    // (MMA,MMA_M,MMA_K,PIPE) descriptors
  Tensor tCrB = thr_mma.make_fragment_B(tCsB);    // (MMA,MMA_N,MMA_K,PIPE) descriptors
  Tensor accum = partition_fragment_C(mma, Shape<Int<kTmaBlockM>, Int<kTmaBlockN>>{});  // (MMA,MMA_M,MMA_N)
  CUTE_STATIC_ASSERT_V(size(accum) == Int<128>{});
  CUTE_STATIC_ASSERT_V(size<2>(tCrA) == Int<kTmaStageK / 32>{});
  WgmmaOwner const own = wgmma_owner(consumer, ctid % 128);

  for (int tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    int const mb = tile % tm, nb = tile / tm;
    clear(accum);
    uint32_t words[kCellWords];
    CUTE_UNROLL
    for (int s = 0; s < kTmaStages; ++s) {
      int const slot = s % kTmaRing, phase = (s / kTmaRing) & 1;
      wait_barrier(full[slot], phase);
      warpgroup_fence_operand(accum);
      warpgroup_arrive();
      CUTE_UNROLL
      for (int kb = 0; kb < size<2>(tCrA); ++kb)
        cute::gemm(mma, tCrA(_, _, kb, slot), tCrB(_, _, kb, slot), accum);
      warpgroup_commit_batch();
      warpgroup_wait<0>();
      warpgroup_fence_operand(accum);
      arrive_barrier(empty[slot]);
      uint32_t v = 0;
      CUTE_UNROLL
      for (int i = 0; i < size(accum); ++i) v ^= static_cast<uint32_t>(accum(i));
      words[s] = v;
    }
    int32_t const R = ro2ri[mb * kTmaBlockM] + own.local_row_tile;
    int32_t const C = co2ci[nb * kTmaBlockN] + own.col_tile;
    // Tiles past the tile counts exist only for shapes outside the contract.
    if (tile_valid(R, C, n_row_tiles, n_col_tiles) && cell_wins(words, key, target))
      record_hit(hit_slot, R * n_col_tiles + C);
  }
#endif
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
