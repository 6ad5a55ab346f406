// Kernel launches written once for a GPU and for the emulated device: on a
// GPU the kernel is launched; on the emulated device its CPU twin is queued
// on the emulated stream after the checks a GPU makes.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/hd.hpp"
#include "device/device.hpp"
#include "launch/variant.hpp"

namespace norvel::kernel {

// Where a thread is: block and thread index, grid and block size.
struct ThreadPos {
  dev::Dim3 block, thread, grid_dim, block_dim;
  NORVEL_HD uint64_t global_x() const { return uint64_t{block.x} * block_dim.x + thread.x; }
};

#if defined(__CUDACC__)
__device__ __forceinline__ ThreadPos this_thread() {
  return ThreadPos{{blockIdx.x, blockIdx.y, blockIdx.z},
                   {threadIdx.x, threadIdx.y, threadIdx.z},
                   {gridDim.x, gridDim.y, gridDim.z},
                   {blockDim.x, blockDim.y, blockDim.z}};
}
#endif

// The launch geometry handed to a CPU twin.
struct Grid {
  dev::Dim3 grid, block;
  size_t dynamic_smem = 0;
};

inline dev::LaunchConfig launch_config(uint64_t blocks, uint32_t threads, dev::Stream stream) {
  dev::LaunchConfig c;
  // A grid beyond the GPU's limit is refused by the launch, as on a GPU.
  c.grid.x = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  c.block.x = threads;
  c.stream = stream;
  return c;
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Every thread of every block, for a kernel without barriers.
template <typename F>
void for_each_thread(const Grid& g, F&& body) {
  ThreadPos t{{}, {}, g.grid, g.block};
  for (t.block.z = 0; t.block.z < g.grid.z; ++t.block.z)
    for (t.block.y = 0; t.block.y < g.grid.y; ++t.block.y)
      for (t.block.x = 0; t.block.x < g.grid.x; ++t.block.x)
        for (t.thread.z = 0; t.thread.z < g.block.z; ++t.thread.z)
          for (t.thread.y = 0; t.thread.y < g.block.y; ++t.thread.y)
            for (t.thread.x = 0; t.thread.x < g.block.x; ++t.thread.x) body(t);
}

// One call per block (x only); the twin runs the block's phases in order,
// each phase for every thread, where the kernel has barriers between them.
template <typename F>
void for_each_block(const Grid& g, F&& body) {
  for (uint32_t b = 0; b < g.grid.x; ++b) body(b);
}

// Launches kernel(args...) on a GPU, or queues twin(grid) on the emulated
// device. A refused configuration launches nothing and returns the error.
template <typename... P, typename Twin>
dev::Status launch_kernel(const dev::LaunchConfig& config, void (*kernel)(P...), Twin&& twin,
                          std::type_identity_t<P>... args) {
  void* argv[] = {static_cast<void*>(&args)...};
  const Grid g{config.grid, config.block, config.dynamic_smem};
  dev::LaunchConfig c = config;
  c.images = NORVEL_VARIANT_IMAGES;
  return dev::launch(c, reinterpret_cast<const void*>(kernel), argv,
                     [g, twin = std::forward<Twin>(twin)] { twin(g); });
}

// For a kernel whose every thread runs Body(ThreadPos, args...) with no
// barrier: the twin runs Body for every thread.
template <auto Body, typename... P>
dev::Status launch_each_thread(const dev::LaunchConfig& config, void (*kernel)(P...),
                               std::type_identity_t<P>... args) {
  return launch_kernel(
      config, kernel,
      [=](const Grid& g) { for_each_thread(g, [&](const ThreadPos& t) { Body(t, args...); }); }, args...);
}

}  // namespace norvel::kernel
