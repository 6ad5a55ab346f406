// Keyed BLAKE3 commitments on the device: chunk chaining values (with or
// without the kept prefix), parent levels, the commitment launcher, and the
// whole resident tree of B.
#pragma once

#include "common/blake3_tree.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

NORVEL_HD void chunk_thread(const ThreadPos& t, const int8_t* data, int64_t chunks, const uint32_t* key,
                            uint32_t* cvs) {
  const uint64_t c = t.global_x();
  if (c >= static_cast<uint64_t>(chunks)) return;
  kc::chunk_cv(data + c * kc::kChunkLen, c, key, chunks == 1, cvs + 8 * c);
}

NORVEL_HD void chunk_prefix_thread(const ThreadPos& t, const int8_t* data, int64_t chunks, const uint32_t* key,
                                   uint32_t* prefix, uint32_t* cvs) {
  const uint64_t c = t.global_x();
  if (c >= static_cast<uint64_t>(chunks)) return;
  kc::chunk_prefix_cv(data + c * kc::kChunkLen, c, key, prefix + 8 * c, cvs + 8 * c);
}

NORVEL_HD void parent_thread(const ThreadPos& t, const uint32_t* children, uint32_t* parents, int64_t count,
                             const uint32_t* key, int32_t root) {
  const uint64_t i = t.global_x();
  if (i >= (static_cast<uint64_t>(count) + 1) / 2) return;
  kc::parent_level_node(children, parents, static_cast<uint64_t>(count), key, root != 0, i);
}

__global__ void __launch_bounds__(kc::kHashThreads)
    NORVEL_VARIANT(blake3_chunk_kernel)(const int8_t* data, int64_t chunks, const uint32_t* key, uint32_t* cvs) {
  chunk_thread(this_thread(), data, chunks, key, cvs);
}

__global__ void __launch_bounds__(kc::kHashThreads)
    NORVEL_VARIANT(blake3_chunk_prefix_kernel)(const int8_t* data, int64_t chunks, const uint32_t* key,
                                               uint32_t* prefix, uint32_t* cvs) {
  chunk_prefix_thread(this_thread(), data, chunks, key, prefix, cvs);
}

__global__ void __launch_bounds__(kc::kHashThreads)
    NORVEL_VARIANT(blake3_parent_kernel)(const uint32_t* children, uint32_t* parents, int64_t count,
                                         const uint32_t* key, int32_t root) {
  parent_thread(this_thread(), children, parents, count, key, root);
}

inline void launch_chunks(const int8_t* data, uint64_t chunks, const uint32_t* key, uint32_t* cvs,
                          dev::Stream stream) {
  const auto config = launch_config(ceil_div(chunks, kc::kHashThreads), kc::kHashThreads, stream);
  launch_each_thread<chunk_thread>(config, NORVEL_VARIANT(blake3_chunk_kernel), data,
                                   static_cast<int64_t>(chunks), key, cvs);
}

inline void launch_parents(const uint32_t* children, uint32_t* parents, uint64_t count, const uint32_t* key,
                           bool root, dev::Stream stream) {
  const auto config = launch_config(ceil_div(ceil_div(count, 2), kc::kHashThreads), kc::kHashThreads, stream);
  launch_each_thread<parent_thread>(config, NORVEL_VARIANT(blake3_parent_kernel), children, parents,
                                    static_cast<int64_t>(count), key, root ? 1 : 0);
}

// The whole commitment of a rows x cols matrix, then its 32-byte root copied
// into root_out. Only the root survives in the two level buffers.
inline void launch_commit(const int8_t* data, uint64_t rows, uint64_t cols, const uint32_t* key, uint32_t* cv,
                          uint32_t* tmp, uint32_t* root_out, dev::Stream stream) {
  const uint64_t n = rows * cols / kc::kChunkLen;
  launch_chunks(data, n, key, cv, stream);
  uint32_t* root = cv;
  if (n >= 2) {
    uint32_t* src = cv;
    uint32_t* dst = tmp;
    uint64_t count = n;
    while (true) {
      const uint64_t p = ceil_div(count, 2);
      launch_parents(src, dst, count, key, p == 1, stream);
      if (p == 1) break;
      std::swap(src, dst);
      count = p;
    }
    root = dst;
  }
  dev::memcpy_async(root_out, root, 32, dev::CopyKind::device_to_device, stream);
}

// B's resident tree: prefix CVs and level 0, then every parent level stored
// after the one below it; the root into root_out.
inline void launch_tree_b(const int8_t* b, uint64_t chunks, const uint32_t* key, uint32_t* prefix, uint32_t* tree,
                          uint32_t* root_out, dev::Stream stream) {
  const auto config = launch_config(ceil_div(chunks, kc::kHashThreads), kc::kHashThreads, stream);
  launch_each_thread<chunk_prefix_thread>(config, NORVEL_VARIANT(blake3_chunk_prefix_kernel), b,
                                          static_cast<int64_t>(chunks), key, prefix, tree);
  if (chunks == 1) {
    // One chunk: the root is the keyed hash of the chunk itself.
    launch_chunks(b, 1, key, root_out, stream);
    return;
  }
  uint64_t off = 0, count = chunks;
  while (count > 1) {
    const uint64_t p = ceil_div(count, 2);
    launch_parents(tree + 8 * off, tree + 8 * (off + count), count, key, p == 1, stream);
    off += count;
    count = p;
  }
  dev::memcpy_async(root_out, tree + 8 * off, 32, dev::CopyKind::device_to_device, stream);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
