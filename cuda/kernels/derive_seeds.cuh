// The noise keys from the commitment roots: X = BLAKE3(job key || root of B)
// keys B's noise, Y = BLAKE3(X || root of A) keys A's noise and the bound hash.
#pragma once

#include "common/blake3_tree.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

NORVEL_HD void derive_seeds_thread(const ThreadPos& t, const uint32_t* job_key, const uint32_t* root_a,
                                   const uint32_t* root_b, uint32_t* x, uint32_t* y) {
  if (t.block.x != 0 || t.thread.x != 0) return;
  uint32_t xv[8];
  kc::hash_pair_plain(job_key, root_b, xv);
  kc::copy_cv(xv, x);
  kc::hash_pair_plain(xv, root_a, y);
}

__global__ void NORVEL_VARIANT(derive_seeds_kernel)(const uint32_t* job_key, const uint32_t* root_a,
                                                    const uint32_t* root_b, uint32_t* x, uint32_t* y) {
  derive_seeds_thread(this_thread(), job_key, root_a, root_b, x, y);
}

inline void launch_derive_seeds(const uint32_t* job_key, const uint32_t* root_a, const uint32_t* root_b, uint32_t* x,
                                uint32_t* y, dev::Stream stream) {
  launch_each_thread<derive_seeds_thread>(launch_config(1, 1, stream), NORVEL_VARIANT(derive_seeds_kernel), job_key,
                                          root_a, root_b, x, y);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
