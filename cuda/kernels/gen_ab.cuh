// Matrix generation on the device: int8 bytes from a 64-bit seed.
#pragma once

#include "common/matrix_gen.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

NORVEL_HD void gen_ab_thread(const ThreadPos& t, int8_t* dst, int64_t count, uint64_t seed) {
  kc::gen_matrix_draw(dst, static_cast<uint64_t>(count), seed, t.global_x());
}

__global__ void __launch_bounds__(kc::kGenThreads)
    NORVEL_VARIANT(gen_ab_kernel)(int8_t* dst, int64_t count, uint64_t seed) {
  gen_ab_thread(this_thread(), dst, count, seed);
}

inline void launch_gen_ab(int8_t* dst, uint64_t count, uint64_t seed, dev::Stream stream) {
  const auto config = launch_config(ceil_div(ceil_div(count, 8), kc::kGenThreads), kc::kGenThreads, stream);
  launch_each_thread<gen_ab_thread>(config, NORVEL_VARIANT(gen_ab_kernel), dst, static_cast<int64_t>(count), seed);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
