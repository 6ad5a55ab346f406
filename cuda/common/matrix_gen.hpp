// The matrix generator and the rewrite of one block of a resident B. The same
// code fills matrices on the device and rebuilds B on the host.
#pragma once

#include <cstdint>
#include <cstring>

#include "circuit/element_rules.hpp"
#include "common/constants.hpp"
#include "common/hd.hpp"

namespace norvel::kc {

// One 8-byte store at an 8-aligned address (memcpy on the host keeps it
// free of aliasing questions; the compiler makes it one store).
NORVEL_HD void store8(int8_t* dst, uint64_t v) {
#if defined(__CUDA_ARCH__)
  *reinterpret_cast<uint64_t*>(dst) = v;
#else
  std::memcpy(dst, &v, 8);
#endif
}

// Draw i of the generator seeded with seed: 64 bits, of which the low 56
// give eight 7-bit values.
NORVEL_HD uint64_t gen_draw(uint64_t seed, uint64_t i) {
  uint64_t z = (seed + kGenGolden) ^ (i * kGenStride);
  z ^= z >> 30;
  z *= kMix1;
  z ^= z >> 27;
  z *= kMix2;
  z ^= z >> 31;
  return z;
}

// Byte j (0..7) of a draw, an int8 in -64..63.
NORVEL_HD int8_t draw_byte(uint64_t z, int j) {
  return zk_pow::matrix_entry(static_cast<uint32_t>(z >> (7 * j)));
}

// The eight bytes of a draw packed little-endian, ready for one 8-byte store.
NORVEL_HD uint64_t draw_bytes_packed(uint64_t z) {
  uint64_t packed = 0;
  for (int j = 0; j < 8; ++j) {
    packed |= static_cast<uint64_t>(static_cast<uint8_t>(draw_byte(z, j))) << (8 * j);
  }
  return packed;
}

// Writes draw `draw` of `seed` at dst[offset..offset+7], clipped to count.
// Offsets are multiples of 8, so a whole draw is one aligned 8-byte store.
NORVEL_HD void gen_write_draw(int8_t* dst, uint64_t count, uint64_t offset, uint64_t seed, uint64_t draw) {
  if (offset >= count) return;
  const uint64_t z = gen_draw(seed, draw);
  if (offset + 8 <= count) {
    store8(dst + offset, draw_bytes_packed(z));
  } else {
    for (uint64_t j = 0; offset + j < count; ++j) dst[offset + j] = draw_byte(z, static_cast<int>(j));
  }
}

// Thread body of the generator: draw i covers bytes 8i..8i+7.
NORVEL_HD void gen_matrix_draw(int8_t* dst, uint64_t count, uint64_t seed, uint64_t i) {
  gen_write_draw(dst, count, 8 * i, seed, i);
}

// The chunk that an attempt with this nonce rewrites.
NORVEL_HD uint64_t rewrite_chunk_index(uint64_t nonce, uint64_t chunks) { return nonce % chunks; }

// Draw t (0..7) of the rewrite: bytes 960+8t..967+8t of chunk c, drawn with
// seed = nonce at draw index 8c + t. Written only when the 8 bytes fit.
NORVEL_HD void rewrite_draw(int8_t* b, uint64_t nbytes, uint64_t nonce, uint64_t c, uint32_t t) {
  const uint64_t o = uint64_t{kChunkLen} * c + kRewriteOffset + 8ull * t;
  if (o + 7 < nbytes) {
    store8(b + o, draw_bytes_packed(gen_draw(nonce, 8 * c + t)));
  }
}

// Host replay of one attempt's rewrite on a plain B of nbytes (whole chunks).
NORVEL_HD void rewrite_b_block(int8_t* b, uint64_t nbytes, uint64_t nonce) {
  const uint64_t chunks = nbytes / kChunkLen;
  if (chunks == 0) return;
  const uint64_t c = rewrite_chunk_index(nonce, chunks);
  for (uint32_t t = 0; t < kRewriteDraws; ++t) rewrite_draw(b, nbytes, nonce, c, t);
}

}  // namespace norvel::kc
