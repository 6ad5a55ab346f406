// Launchers of the Hopper variant's search kernels: the persistent fused
// TMA kernel and the two gemm_gmma_cta_g instances.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gemm/gemm_gmma_cta.cuh"
#include "gemm/hopper_tma_bound.cuh"
#include "gemm/kernel_attributes.hpp"
#include "gemm/search_args.hpp"
#include "gemm/search_switches.hpp"
#include "gemm/search_twins.hpp"
#include "launch/kernel_launch.cuh"

namespace norvel::gemm::NORVEL_VARIANT_NS {

// Both kernels' bodies are compiled for the arch-specific Hopper target only;
// any other PTX of the variant (compute_90) holds them empty.
inline constexpr char kHopperTarget[] = "sm_90a";

using GlobalLayout = cute::Layout<cute::Shape<int, int>, cute::Stride<int, cute::_1>>;

inline GlobalLayout k_major(int rows, int K) {
  return cute::make_layout(cute::make_shape(rows, K), cute::make_stride(K, cute::Int<1>{}));
}

template <class SmemLayout>
auto make_tma_load(std::int8_t const* data, GlobalLayout layout, SmemLayout smem) {
  return cute::make_tma_copy(cute::SM90_TMA_LOAD{}, cute::make_tensor(cute::make_gmem_ptr(data), layout),
                             smem(cute::_, cute::_, 0));
}
using TmaA = decltype(make_tma_load(nullptr, GlobalLayout{}, HopperTma::SmemLayoutA{}));
using TmaB = decltype(make_tma_load(nullptr, GlobalLayout{}, HopperTma::SmemLayoutB{}));

// The tensor-map builder's requirements: 16-byte aligned address, dimensions
// of 1 to 2^32, a row stride below 2^40 that is a multiple of 16 bytes. They
// end the process, as a descriptor that cannot be built would.
inline void check_tma_operand(char const* name, void const* data, std::uint64_t rows, std::uint64_t K) {
  bool const ok = reinterpret_cast<std::uintptr_t>(data) % 16 == 0 && rows >= 1 && rows <= (1ull << 32) &&
                  K >= 1 && K <= (1ull << 32) && K % 16 == 0 && K < (1ull << 40);
  if (ok) return;
  std::fprintf(stderr, "TMA descriptor of %s: address %p, %llu rows of %llu bytes not supported\n", name, data,
               static_cast<unsigned long long>(rows), static_cast<unsigned long long>(K));
  std::exit(EXIT_FAILURE);
}

// A descriptor the encoder did not fill (it has already printed why) ends the process.
template <class Tma>
void require_encoded(Tma const& tma) {
  auto const* desc = reinterpret_cast<unsigned char const*>(tma.get_tma_descriptor());
  for (std::size_t i = 0; i < sizeof(cute::TmaDescriptor); ++i)
    if (desc[i] != 0) return;
  std::exit(EXIT_FAILURE);
}

inline constexpr auto hopper_tma_instance =
    &gemm_hopper_tma_bound_g<GlobalLayout, GlobalLayout, TmaA, TmaB, HopperTma::SmemLayoutA, HopperTma::SmemLayoutB,
                             HopperTma::Mma>;

inline void launch_gemm_hopper_tma_bound(std::int8_t const* a, std::int8_t const* b, std::int32_t const* ro2ri,
                                         std::int32_t const* co2ci, std::uint32_t const* key,
                                         std::uint32_t const* target, std::int32_t* hit_slot, int M, int N, int K,
                                         int depth, int n_row_tiles, int n_col_tiles, dev::Stream stream) {
  static AttrDone attr_done;
  GlobalLayout const layout_a = k_major(M, K), layout_b = k_major(N, K);
  check_tma_operand("A'", a, std::uint64_t(M), std::uint64_t(K));
  check_tma_operand("B'", b, std::uint64_t(N), std::uint64_t(K));
  // Built at every launch, on the emulated device by its own encoder.
  TmaA const tma_a = make_tma_load(a, layout_a, HopperTma::SmemLayoutA{});
  require_encoded(tma_a);
  TmaB const tma_b = make_tma_load(b, layout_b, HopperTma::SmemLayoutB{});
  require_encoded(tma_b);

  int device = 0;
  dev::get_device(&device);
  int multiprocessors = 0;
  dev::get_multiprocessor_count(&multiprocessors, device);
  std::uint64_t const blocks = std::uint64_t(persistent_ctas_per_sm()) * std::uint64_t(multiprocessors);

  auto const kernel = hopper_tma_instance;
  set_attributes_once(attr_done, reinterpret_cast<void const*>(kernel), {int(kTmaSmemBytes), false, true});

  dev::LaunchConfig config = kernel::launch_config(blocks, kTmaThreads, stream);
  config.dynamic_smem = kTmaSmemBytes;
  // Both attributes on every launch: a cluster of one block, and programmatic
  // serialisation (the kernel waits for the grids before it, see
  // wait_for_prior_grids).
  config.cluster = dev::Dim3{1, 1, 1};
  config.programmatic_serialization = true;
  config.twin_target = kHopperTarget;

  SearchArgs const args{a, b, nullptr, ro2ri, co2ci, key, target, hit_slot, M, N, K, depth, n_row_tiles, n_col_tiles};
  auto const persistent_twin = [args](kernel::Grid const& g) {
    int const tiles = int(kernel::ceil_div(std::uint64_t(args.M), kTmaBlockM) *
                          kernel::ceil_div(std::uint64_t(args.N), kTmaBlockN));
    for (std::uint64_t block = 0; block < g.grid.x; ++block)
      for (std::uint64_t t = block; t < std::uint64_t(tiles); t += g.grid.x) twin::hopper_tma_tile(args, int(t));
  };
  kernel::launch_kernel(config, kernel, persistent_twin, layout_a, layout_b, tma_a, tma_b, ro2ri, co2ci, key, target,
                        hit_slot, M, N, K, depth, n_row_tiles, n_col_tiles, HopperTma::SmemLayoutA{},
                        HopperTma::SmemLayoutB{}, HopperTma::Mma{});
}

template <bool Write>
inline constexpr auto gemm_gmma_instance =
    &gemm_gmma_cta_g<Write, GemmGmmaCta::SmemLayoutA, GemmGmmaCta::SmemLayoutB, GemmGmmaCta::Mma>;

template <bool Fused, bool Write>
dev::Status launch_gemm_gmma_impl(std::int8_t const* a, std::int8_t const* b, std::uint32_t* xored,
                           std::int32_t const* ro2ri, std::int32_t const* co2ci, std::uint32_t const* key,
                           std::uint32_t const* target, std::int32_t* hit_slot, int M, int N, int K, int depth,
                           int n_row_tiles, int n_col_tiles, dev::Stream stream) {
  static_assert(!Fused, "the fused Hopper search is the persistent TMA kernel");
  static AttrDone attr_done;
  auto const kernel = gemm_gmma_instance<Write>;
  dev::LaunchConfig config;
  config.grid = {std::uint32_t(kernel::ceil_div(std::uint64_t(M), kGmmaBlockM)),
                 std::uint32_t(kernel::ceil_div(std::uint64_t(N), kGmmaBlockN)), 1};
  config.block = {kGmmaThreads, 1, 1};
  config.dynamic_smem = kGmmaSmemBytes;
  config.stream = stream;
  config.twin_target = kHopperTarget;
  set_attributes_once(attr_done, reinterpret_cast<void const*>(kernel), {int(kGmmaSmemBytes), true, false});

  SearchArgs const args{a, b, xored, ro2ri, co2ci, key, target, hit_slot, M, N, K, depth, n_row_tiles, n_col_tiles};
  auto const block_twin = [args](kernel::Grid const& g) {
    for (std::uint32_t y = 0; y < g.grid.y; ++y)
      for (std::uint32_t x = 0; x < g.grid.x; ++x) twin::gemm_gmma_block(Write, args, int(x), int(y));
  };
  return kernel::launch_kernel(config, kernel, block_twin, M, N, K, a, b, GemmGmmaCta::SmemLayoutA{},
                        GemmGmmaCta::SmemLayoutB{}, GemmGmmaCta::Mma{}, xored, ro2ri, co2ci, n_row_tiles,
                        n_col_tiles);
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
