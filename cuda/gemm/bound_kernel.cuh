// blake3_bound_kernel: the separate bound test, one thread per tile over the
// words that a write-out product left in `xored`.
#pragma once

#include "gemm/gemm_shape.hpp"
#include "gemm/transcript.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

inline void bound_thread(kernel::ThreadPos const& t, std::uint32_t const* xored, std::uint32_t const* key,
                         std::uint32_t const* target, std::int32_t* hit_slot, int depth, int n_row_tiles,
                         int n_col_tiles) {
  bound_tile(t.global_x(), xored, key, target, hit_slot, depth, n_row_tiles, n_col_tiles);
}

__global__ void __launch_bounds__(kBoundThreads)
    NORVEL_VARIANT(blake3_bound_kernel)(std::uint32_t const* xored, std::uint32_t const* key,
                                        std::uint32_t const* target, std::int32_t* hit_slot, int depth,
                                        int n_row_tiles, int n_col_tiles) {
  bound_tile(kernel::this_thread().global_x(), xored, key, target, hit_slot, depth, n_row_tiles,
             n_col_tiles);
}

inline dev::Status launch_bound(std::uint32_t const* xored, std::uint32_t const* key, std::uint32_t const* target,
                                std::int32_t* hit_slot, int depth, int n_row_tiles, int n_col_tiles,
                                dev::Stream stream) {
  std::uint64_t const tiles = std::uint64_t(n_row_tiles) * std::uint64_t(n_col_tiles);
  auto const config = kernel::launch_config(kernel::ceil_div(tiles, kBoundThreads), kBoundThreads, stream);
  return kernel::launch_each_thread<bound_thread>(config, NORVEL_VARIANT(blake3_bound_kernel), xored, key, target,
                                                  hit_slot, depth, n_row_tiles, n_col_tiles);
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
