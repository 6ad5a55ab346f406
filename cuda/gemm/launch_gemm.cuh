// launch_gemm_impl: queues one gemm_g of the chosen instance, or its CPU twin
// on the emulated device; returns the launch's result (a refused configuration
// queues nothing).
#pragma once

#include "gemm/gemm_g.cuh"
#include "gemm/kernel_attributes.hpp"
#include "gemm/search_args.hpp"
#include "gemm/search_twins.hpp"
#include "launch/kernel_launch.cuh"

namespace norvel::gemm::NORVEL_VARIANT_NS {

template <bool Fused, bool Write>
inline constexpr auto gemm_g_instance =
    &gemm_g<Fused, Write, cute::tuple<int, int, int>, GemmG::SmemLayoutA, GemmG::GmemCopy, GemmG::SmemCopyA,
            GemmG::SmemLayoutB, GemmG::GmemCopy, GemmG::SmemCopyB, GemmG::Mma>;

template <bool Fused, bool Write>
dev::Status launch_gemm_impl(std::int8_t const* a, std::int8_t const* b, std::uint32_t* xored, std::int32_t const* ro2ri,
                      std::int32_t const* co2ci, std::uint32_t const* key, std::uint32_t const* target,
                      std::int32_t* hit_slot, int M, int N, int K, int depth, int n_row_tiles, int n_col_tiles,
                      dev::Stream stream) {
  static AttrDone attr_done;
  auto const kernel = gemm_g_instance<Fused, Write>;
  dev::LaunchConfig config;
  config.grid = {std::uint32_t(kernel::ceil_div(std::uint64_t(M), kBlockM)),
                 std::uint32_t(kernel::ceil_div(std::uint64_t(N), kBlockN)), 1};
  config.block = {kThreads, 1, 1};
  config.dynamic_smem = kSmemBytes;
  config.stream = stream;
  set_attributes_once(attr_done, reinterpret_cast<void const*>(kernel), {int(kSmemBytes), true, false});

  SearchArgs const args{a, b, xored, ro2ri, co2ci, key, target, hit_slot, M, N, K, depth, n_row_tiles, n_col_tiles};
  constexpr auto epilogue = Fused ? twin::Epilogue::kFused : Write ? twin::Epilogue::kWrite : twin::Epilogue::kPlain;
  auto const block_twin = [args](kernel::Grid const& g) {
    for (std::uint32_t y = 0; y < g.grid.y; ++y)
      for (std::uint32_t x = 0; x < g.grid.x; ++x) twin::gemm_g_block(epilogue, args, int(x), int(y));
  };
  return kernel::launch_kernel(config, kernel, block_twin, cute::make_tuple(M, N, K), a, K, b, K, GemmG::SmemLayoutA{},
                        GemmG::GmemCopy{}, GemmG::SmemCopyA{}, GemmG::SmemLayoutB{}, GemmG::GmemCopy{},
                        GemmG::SmemCopyB{}, GemmG::Mma{}, xored, ro2ri, co2ci, key, target, hit_slot, depth,
                        n_row_tiles, n_col_tiles);
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
