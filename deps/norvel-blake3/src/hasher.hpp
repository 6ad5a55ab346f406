// Keyed BLAKE3 chunk hasher: the three subtree operations of the BLAKE3 tree
// (chunk chaining value, parent, root of a parent pair) and the two bulk
// operations the Merkle tree is built from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "chunk.hpp"
#include "default_init_allocator.hpp"
#include "digest.hpp"

namespace norvel_blake3 {

// One level of the tree: CVs in order. Created uninitialised, filled in
// parallel.
using Level = std::vector<Hash32, DefaultInitAllocator<Hash32>>;

// Chunks hashed together by one many-input call, and one parallel work item.
inline constexpr size_t kChunksPerGroup = 64;

class Blake3Hasher {
 public:
  explicit Blake3Hasher(const Hash32& key);

  std::array<uint32_t, 8> key_words;  // the key read as little-endian words
  Hash32 key;
  uint8_t flags = kFlagKeyedHash;

  // CV of one chunk (1..1024 bytes) at position `counter` in the input.
  Hash32 chunk_cv(std::span<const uint8_t> chunk, uint64_t counter) const;
  // Non-root parent of two CVs.
  Hash32 parent_cv(const Hash32& left, const Hash32& right) const;
  // The root hash of the top parent.
  Hash32 merge_root(const Hash32& left, const Hash32& right) const;

  // CVs of all chunks of `data`; empty for empty data.
  Level hash_chunks(std::span<const uint8_t> data) const;
  // The same, written into `out` (one CV per chunk). When `copy_to` is given,
  // `data` is also copied there, group by group while it is in cache, so
  // that a caller keeping the bytes reads its input only once.
  void hash_chunks_into(std::span<const uint8_t> data, std::span<Hash32> out,
                        uint8_t* copy_to = nullptr) const;

  // Next tree level: parents of consecutive pairs; an odd last node is
  // carried up unchanged.
  Level combine_layer(std::span<const Hash32> level) const;
};

}  // namespace norvel_blake3
