// The rewrite of one 64-byte block of the resident B with the update of its
// path in B's tree: one compression for the chunk, one per tree level.
#pragma once

#include "common/blake3_tree.hpp"
#include "common/matrix_gen.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

// Before the barrier: the hit slot reset and the eight draws.
NORVEL_HD void rewrite_phase_draws(const ThreadPos& t, int8_t* b, int64_t nbytes, uint64_t nonce, int64_t chunks,
                                   int32_t* hit_slot) {
  if (t.thread.x == 0 && hit_slot != nullptr) *hit_slot = -1;
  const uint64_t c = kc::rewrite_chunk_index(nonce, static_cast<uint64_t>(chunks));
  for (uint32_t d = t.thread.x; d < kc::kRewriteDraws; d += t.block_dim.x) {
    kc::rewrite_draw(b, static_cast<uint64_t>(nbytes), nonce, c, d);
  }
}

// After the barrier: thread 0 hashes the chunk and its path to the root.
NORVEL_HD void rewrite_phase_tree(const ThreadPos& t, const int8_t* b, uint64_t nonce, const uint32_t* key,
                                  const uint32_t* prefix, uint32_t* tree, uint32_t* root_out, int64_t chunks) {
  if (t.thread.x != 0) return;
  const uint64_t n = static_cast<uint64_t>(chunks);
  kc::update_tree_path(b, kc::rewrite_chunk_index(nonce, n), n, key, prefix, tree, root_out);
}

__global__ void __launch_bounds__(kc::kRewriteThreads)
    NORVEL_VARIANT(mutate_b_chunk_update_tree_kernel)(int8_t* b, int64_t nbytes, uint64_t nonce,
                                                      const uint32_t* key, const uint32_t* prefix, uint32_t* tree,
                                                      uint32_t* root_out, int64_t chunks, int32_t* hit_slot) {
  const ThreadPos t = this_thread();
  rewrite_phase_draws(t, b, nbytes, nonce, chunks, hit_slot);
  __syncthreads();
  rewrite_phase_tree(t, b, nonce, key, prefix, tree, root_out, chunks);
}

// Rewrites the block of chunk (nonce mod chunks) of a resident B whose tree
// and prefix CVs were built by launch_tree_b; resets hit_slot when given.
inline void launch_rewrite_b(int8_t* b, uint64_t nbytes, uint64_t nonce, const uint32_t* key, const uint32_t* prefix,
                             uint32_t* tree, uint32_t* root_out, int32_t* hit_slot, dev::Stream stream) {
  const uint64_t chunks = nbytes / kc::kChunkLen;
  const auto config = launch_config(1, kc::kRewriteThreads, stream);
  const auto nb = static_cast<int64_t>(nbytes);
  const auto nc = static_cast<int64_t>(chunks);
  launch_kernel(
      config, NORVEL_VARIANT(mutate_b_chunk_update_tree_kernel),
      [=](const Grid& g) {
        for_each_thread(g, [&](const ThreadPos& t) { rewrite_phase_draws(t, b, nb, nonce, nc, hit_slot); });
        for_each_thread(g, [&](const ThreadPos& t) {
          rewrite_phase_tree(t, b, nonce, key, prefix, tree, root_out, nc);
        });
      },
      b, nb, nonce, key, prefix, tree, root_out, nc, hit_slot);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
