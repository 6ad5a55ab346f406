// launch_search_with_key: the whole search of one attempt, queued on one
// stream: the hit-slot reset, then the fused, separate or plain path.
#pragma once

#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "gemm/bound_kernel.cuh"
#include "gemm/search_switches.hpp"
#include "launch/variant.hpp"

// The Hopper variant (suffix _h100tma) searches with its own GEMM kernels.
#define NORVEL_GEMM_HOPPER_h100tma 1
#if NORVEL_CAT(NORVEL_GEMM_HOPPER, NORVEL_VARIANT_SUFFIX)
#define NORVEL_GEMM_HOPPER_VARIANT 1
#include "gemm/launch_hopper.cuh"
#else
#define NORVEL_GEMM_HOPPER_VARIANT 0
#include "gemm/launch_gemm.cuh"
#endif

namespace norvel::gemm::NORVEL_VARIANT_NS {

// The fused product of the given operands, whatever the search path (the
// pipelined benchmark multiplies buffers of its own).
inline void launch_fused_product(ZqCtx* ctx, dev::Stream stream, std::int8_t const* a, std::int8_t const* b,
                                 std::uint32_t const* key, std::int32_t* hit_slot) {
#if NORVEL_GEMM_HOPPER_VARIANT
  launch_gemm_hopper_tma_bound(a, b, ctx->ro2ri, ctx->co2ci, key, ctx->target, hit_slot, ctx->M, ctx->N, ctx->K,
                               ctx->depth, ctx->n_row_tiles, ctx->n_col_tiles, stream);
#else
  launch_gemm_impl<true, false>(a, b, nullptr, ctx->ro2ri, ctx->co2ci, key, ctx->target, hit_slot, ctx->M, ctx->N,
                                ctx->K, ctx->depth, ctx->n_row_tiles, ctx->n_col_tiles, stream);
#endif
}

// The product of A' and B' with one of the three epilogues; the launch's result.
template <bool Fused, bool Write>
dev::Status launch_product(ZqCtx* ctx, dev::Stream stream, std::uint32_t const* key) {
  std::uint32_t* const xored = Write ? ctx->xored : nullptr;
#if NORVEL_GEMM_HOPPER_VARIANT
  if constexpr (Fused) {
    launch_fused_product(ctx, stream, ctx->a_noised, ctx->b_noised, key, ctx->hit_slot);
    return dev::status::success;  // its launch result is not used
  }
  auto const launch = launch_gemm_gmma_impl<false, Write>;
#else
  auto const launch = launch_gemm_impl<Fused, Write>;
#endif
  return launch(ctx->a_noised, ctx->b_noised, xored, ctx->ro2ri, ctx->co2ci, key, ctx->target, ctx->hit_slot, ctx->M,
         ctx->N, ctx->K, ctx->depth, ctx->n_row_tiles, ctx->n_col_tiles, stream);
}

inline void launch_search_with_key(ZqCtx* ctx, dev::Stream stream, std::uint32_t const* key, bool reset) {
  if (reset) dev::memset_async(ctx->hit_slot, 0xFF, sizeof(std::int32_t), stream);
  switch (search_path()) {
    case SearchPath::plain:
      launch_product<false, false>(ctx, stream, key);
      return;
    case SearchPath::fused:
      launch_product<true, false>(ctx, stream, key);
      return;
    case SearchPath::separate:
      dev::memset_async(ctx->xored, 0, 4 * ctx->xored_words(), stream);
      // Without the product the words are only the zeroing: hashing them could
      // report a tile that was never computed, so the bound test is skipped.
      if (launch_product<false, true>(ctx, stream, key) != dev::status::success) return;
      launch_bound(ctx->xored, key, ctx->target, ctx->hit_slot, ctx->depth, ctx->n_row_tiles, ctx->n_col_tiles,
                   stream);
      return;
  }
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
