// The transcript of one tile: after every slice of the common dimension, the
// XOR of the tile's cumulative sums is folded into one of 16 words.
#pragma once

#include <cstdint>

#include "host_device.hpp"

namespace zk_pow {

inline constexpr uint32_t kTranscriptWords = 16;
inline constexpr uint64_t kTranscriptSliceWidth = 128;
inline constexpr uint32_t kTranscriptRotation = 13;

ZK_POW_HD constexpr uint32_t rotl32(uint32_t x, uint32_t r) {
  return (x << r) | (x >> ((32 - r) & 31));
}

// Folds the XOR `f` of slice `slice` (counted from 1) into the state. Past 16
// slices a slot already holds a word, which is rotated before the XOR.
ZK_POW_HD constexpr void fold_slice(uint32_t* state, uint64_t slice, uint32_t f) {
  uint32_t& word = state[(slice - 1) % kTranscriptWords];
  word = rotl32(word, kTranscriptRotation) ^ f;
}

}  // namespace zk_pow
