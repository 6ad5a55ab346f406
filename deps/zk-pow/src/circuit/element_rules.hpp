// Element rules shared by the CPU reference and the device kernels: entries of
// the plain matrices, the noise block messages, noise factors and index pairs.
#pragma once

#include <cstdint>

#include "host_device.hpp"

namespace zk_pow {

// Rank of the low-rank noise of every configuration the miner builds.
inline constexpr uint32_t kNoiseRank = 128;

// Label texts of the two noise sides (as 32-byte fields: the text, then zeros).
inline constexpr char kLabelTextA[] = "A_tensor";  // side A, keyed with Y
inline constexpr char kLabelTextB[] = "B_tensor";  // side B, keyed with X

// A random byte as a plain matrix entry in -64..63.
ZK_POW_HD constexpr int8_t matrix_entry(uint32_t bits) {
  return static_cast<int8_t>(static_cast<int>(bits & 0x7F) - 64);
}

// The two keyed BLAKE3 streams of the noise. Block j of a stream hashes a
// 64-byte message (16 little-endian words): the counter j + 1 (wrapping) in
// word 0 for factors or word 1 for pairs, zeros, and the label in words 8..15.
enum class NoiseStream : uint32_t { kFactor = 0, kPair = 1 };

ZK_POW_HD constexpr void noise_block_message(uint32_t* words, NoiseStream stream, uint64_t block,
                                             const uint32_t* label_words) {
  for (int i = 0; i < 8; ++i) words[i] = 0;
  words[static_cast<uint32_t>(stream)] = static_cast<uint32_t>(block + 1);
  for (int i = 0; i < 8; ++i) words[8 + i] = label_words[i];
}

// A factor-stream byte as a noise factor in -32..31 (only its low 6 bits count).
ZK_POW_HD constexpr int8_t factor_value(uint8_t v) {
  return static_cast<int8_t>(static_cast<int>(v & 63) - 32);
}

struct IndexPair {
  uint32_t a;
  uint32_t b;
  friend constexpr bool operator==(const IndexPair&, const IndexPair&) = default;
};

// The pair of one index-pair word for a power-of-two rank r >= 2: the XOR
// operand lies in 1..r-1, so b differs from a and stays below r.
ZK_POW_HD constexpr IndexPair index_pair(uint32_t w, uint32_t r) {
  const uint32_t a = w & (r - 1);
  const uint32_t spread = static_cast<uint32_t>((uint64_t{w} * (r - 1)) >> 32);
  return {a, a ^ (spread + 1)};
}

}  // namespace zk_pow
