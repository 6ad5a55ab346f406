// Noise arithmetic: keyed BLAKE3 noise blocks, factor values, index pairs and
// the fusion of one element.
#pragma once

#include <cstdint>

#include "circuit/element_rules.hpp"
#include "common/blake3_compress.hpp"
#include "common/constants.hpp"
#include "common/hd.hpp"

namespace norvel::kc {

// Block `block` of a noise stream: the keyed BLAKE3 hash (one compression)
// of its 64-byte message; out is the 32-byte hash as 8 words.
NORVEL_HD void noise_block(const uint32_t key[8], zk_pow::NoiseStream stream, uint64_t block, const uint32_t label[8],
                           uint32_t out[8]) {
  uint32_t m[16];
  zk_pow::noise_block_message(m, stream, block, label);
  blake3_compress_cv(key, m, 0, kBlockLen, kChunkStart | kChunkEnd | kRoot | kKeyedHash, out);
}

// Thread body of the factor rows: block i gives factor bytes 32i..32i+31.
NORVEL_HD void factor_block(int8_t* factors, const uint32_t label[8], const uint32_t key[8], uint64_t i) {
  uint32_t w[8];
  noise_block(key, zk_pow::NoiseStream::kFactor, i, label, w);
  int8_t* out = factors + 32 * i;
  for (int j = 0; j < 32; ++j) out[j] = zk_pow::factor_value(static_cast<uint8_t>(w[j / 4] >> (8 * (j % 4))));
}

// The device form of an index pair: a in the low byte, b in the high byte.
NORVEL_HD uint16_t packed_index_pair(uint32_t w, uint32_t m) {
  const zk_pow::IndexPair p = zk_pow::index_pair(w, m);
  return static_cast<uint16_t>(p.a + 256 * p.b);
}

// Thread body of the pairs: block g gives entries 8g..8g+7 below K.
NORVEL_HD void pair_block(uint16_t* pairs, int32_t k, int32_t m, const uint32_t label[8],
                          const uint32_t key[8], uint32_t g) {
  if (8ull * g >= static_cast<uint64_t>(k)) return;
  uint32_t w[8];
  noise_block(key, zk_pow::NoiseStream::kPair, g, label, w);
  for (uint32_t j = 0; j < 8 && 8ull * g + j < static_cast<uint64_t>(k); ++j) {
    pairs[8 * g + j] = packed_index_pair(w[j], static_cast<uint32_t>(m));
  }
}

// source + f[a] - f[b], modulo 256. Valid pair bytes lie below kNoiseRank;
// the mask keeps stale bytes (left by an earlier failed launch) inside the
// factor row and leaves valid pairs unchanged.
static_assert((kNoiseRank & (kNoiseRank - 1)) == 0, "the pair mask needs a power-of-two rank");
NORVEL_HD int8_t fuse_element(int8_t source, const int8_t* factor_row, uint16_t pair) {
  constexpr uint32_t mask = kNoiseRank - 1;
  const int v = source + factor_row[pair & mask] - factor_row[(pair >> 8) & mask];
  return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace norvel::kc
