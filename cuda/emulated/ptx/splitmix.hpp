// SplitMix64: the small, seedable, well-mixed generator behind the
// executor's seeded choices (the warps' interleaving, when asynchronous
// copies land).
#pragma once

#include <cstdint>

namespace norvel::emu::ptx {

struct SplitMix64 {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

}  // namespace norvel::emu::ptx
