// Deterministic inputs shared by the tree tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "digest.hpp"

namespace norvel_blake3::testing {

// Seeded generator: the same size and seed always give the same bytes, each the low 8 bits of one
// draw.
inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Byte i is first + 13*i modulo 256, so the default gives 7, 20, 33.
inline Hash32 test_key(uint8_t first = 7) {
  Hash32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + 13 * i);
  return key;
}

}  // namespace norvel_blake3::testing
