// The BLAKE3 compression function, shared by every kernel and its CPU twin.
#pragma once

#include <cstdint>

#include "common/hd.hpp"

namespace norvel::kc {

// The standard IV (a macro so that device code gets it without a global).
#define NORVEL_BLAKE3_IV 0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u

NORVEL_HD uint32_t rotr32(uint32_t w, uint32_t c) { return (w >> c) | (w << (32 - c)); }

NORVEL_HD void blake3_g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 7);
}

// Full compression: out receives all 16 output words; the first 8 are the
// next chaining value.
NORVEL_HD void blake3_compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                               uint32_t block_len, uint32_t flags, uint32_t out[16]) {
  const uint32_t iv[8] = {NORVEL_BLAKE3_IV};
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], iv[0], iv[1], iv[2], iv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = block[i];
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
  for (int r = 0; r < 7; ++r) {
    blake3_g(s, 0, 4, 8, 12, m[0], m[1]);
    blake3_g(s, 1, 5, 9, 13, m[2], m[3]);
    blake3_g(s, 2, 6, 10, 14, m[4], m[5]);
    blake3_g(s, 3, 7, 11, 15, m[6], m[7]);
    blake3_g(s, 0, 5, 10, 15, m[8], m[9]);
    blake3_g(s, 1, 6, 11, 12, m[10], m[11]);
    blake3_g(s, 2, 7, 8, 13, m[12], m[13]);
    blake3_g(s, 3, 4, 9, 14, m[14], m[15]);
    // Message permutation between rounds.
    const uint32_t p[16] = {m[2], m[6], m[3], m[10], m[7], m[0], m[4], m[13],
                            m[1], m[11], m[12], m[5], m[9], m[14], m[15], m[8]};
    for (int i = 0; i < 16; ++i) m[i] = p[i];
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Compression keeping only the chaining value (the first 8 output words).
NORVEL_HD void blake3_compress_cv(const uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                                  uint32_t block_len, uint32_t flags, uint32_t out[8]) {
  uint32_t full[16];
  blake3_compress(cv, block, counter, block_len, flags, full);
  for (int i = 0; i < 8; ++i) out[i] = full[i];
}

}  // namespace norvel::kc
