// Keyed BLAKE3 tree steps of the device commitments: chunk chaining values,
// parents, and the path update after the rewrite of one block of B.
// Chaining values are stored as 8 u32 words (32 bytes, little-endian).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/blake3_compress.hpp"
#include "common/constants.hpp"
#include "common/hd.hpp"

namespace norvel::kc {

// Reads a 64-byte block (16-byte aligned) as 16 little-endian words.
NORVEL_HD void load_block(const int8_t* p, uint32_t m[16]) {
#if defined(__CUDA_ARCH__)
  const uint4* v = reinterpret_cast<const uint4*>(p);
  for (int i = 0; i < 4; ++i) {
    const uint4 q = v[i];
    m[4 * i] = q.x;
    m[4 * i + 1] = q.y;
    m[4 * i + 2] = q.z;
    m[4 * i + 3] = q.w;
  }
#else
  std::memcpy(m, p, 64);
#endif
}

NORVEL_HD void copy_cv(const uint32_t* src, uint32_t* dst) {
  for (int i = 0; i < 8; ++i) dst[i] = src[i];
}

// Compresses blocks first..last-1 of a chunk into cv (in place), with the
// chunk flags of a keyed hash: CHUNK_START on block 0, CHUNK_END (and ROOT
// when the chunk is the whole input) on block 15.
NORVEL_HD void chunk_blocks(const int8_t* chunk, uint64_t counter, uint32_t cv[8], uint32_t first,
                            uint32_t last, bool root) {
  for (uint32_t b = first; b < last; ++b) {
    uint32_t m[16];
    load_block(chunk + b * kBlockLen, m);
    uint32_t flags = kKeyedHash;
    if (b == 0) flags |= kChunkStart;
    if (b == kBlocksPerChunk - 1) flags |= kChunkEnd | (root ? kRoot : 0u);
    blake3_compress_cv(cv, m, counter, kBlockLen, flags, cv);
  }
}

// Chunk chaining value of chunk `counter`; with root set, the root of a
// one-chunk input.
NORVEL_HD void chunk_cv(const int8_t* chunk, uint64_t counter, const uint32_t key[8], bool root,
                        uint32_t out[8]) {
  uint32_t cv[8];
  copy_cv(key, cv);
  chunk_blocks(chunk, counter, cv, 0, kBlocksPerChunk, root);
  copy_cv(cv, out);
}

// The chaining value after blocks 0..14 (kept so a rewrite of block 15 costs
// one compression), then the chunk chaining value.
NORVEL_HD void chunk_prefix_cv(const int8_t* chunk, uint64_t counter, const uint32_t key[8],
                               uint32_t prefix[8], uint32_t out[8]) {
  uint32_t cv[8];
  copy_cv(key, cv);
  chunk_blocks(chunk, counter, cv, 0, kBlocksPerChunk - 1, false);
  copy_cv(cv, prefix);
  chunk_blocks(chunk, counter, cv, kBlocksPerChunk - 1, kBlocksPerChunk, false);
  copy_cv(cv, out);
}

// Parent of two chaining values (ROOT for the top of the tree).
NORVEL_HD void parent_cv(const uint32_t* left, const uint32_t* right, const uint32_t key[8], bool root,
                         uint32_t* out) {
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = left[i];
    m[8 + i] = right[i];
  }
  blake3_compress_cv(key, m, 0, kBlockLen, kKeyedHash | kParent | (root ? kRoot : 0u), out);
}

// Thread body of a parent level: parent i of `count` children, the last
// child of an odd level carried up unchanged.
NORVEL_HD void parent_level_node(const uint32_t* children, uint32_t* parents, uint64_t count,
                                 const uint32_t key[8], bool root, uint64_t i) {
  if (2 * i + 1 < count) {
    parent_cv(children + 16 * i, children + 16 * i + 8, key, root, parents + 8 * i);
  } else {
    copy_cv(children + 16 * i, parents + 8 * i);
  }
}

// Number of nodes of a tree over n chunks, all levels down to the root.
NORVEL_HD uint64_t tree_node_count(uint64_t n) {
  uint64_t total = n;
  while (n > 1) {
    n = (n + 1) / 2;
    total += n;
  }
  return total;
}

// After block 15 of chunk c changed: recompute its chaining value from the
// kept prefix, then every node on its path to the root. `tree` holds all
// levels one after another (level 0 first).
NORVEL_HD void update_tree_path(const int8_t* b, uint64_t c, uint64_t n, const uint32_t key[8],
                                const uint32_t* prefix, uint32_t* tree, uint32_t* root_out) {
  const int8_t* chunk = b + uint64_t{kChunkLen} * c;
  uint32_t m[16];
  load_block(chunk + kRewriteOffset, m);
  const uint32_t end_flags = kKeyedHash | kChunkEnd;
  blake3_compress_cv(prefix + 8 * c, m, c, kBlockLen, end_flags, tree + 8 * c);
  if (n == 1) {
    blake3_compress_cv(prefix + 8 * c, m, c, kBlockLen, end_flags | kRoot, root_out);
    return;
  }
  uint64_t idx = c, off = 0, size = n;
  while (size > 1) {
    uint32_t* parent = tree + 8 * (off + size + idx / 2);
    if (idx == size - 1 && (size & 1)) {
      copy_cv(tree + 8 * (off + idx), parent);
    } else {
      const uint64_t left = off + (idx & ~uint64_t{1});
      parent_cv(tree + 8 * left, tree + 8 * (left + 1), key, size == 2, parent);
    }
    off += size;
    idx /= 2;
    size = (size + 1) / 2;
  }
  copy_cv(tree + 8 * off, root_out);
}

// Unkeyed BLAKE3 of the 64 bytes first || second (two 32-byte values).
NORVEL_HD void hash_pair_plain(const uint32_t* first, const uint32_t* second, uint32_t out[8]) {
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = first[i];
    m[8 + i] = second[i];
  }
  const uint32_t iv[8] = {NORVEL_BLAKE3_IV};
  blake3_compress_cv(iv, m, 0, kBlockLen, kChunkStart | kChunkEnd | kRoot, out);
}

}  // namespace norvel::kc
