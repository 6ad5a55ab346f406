// Operations on the proof-of-work records beyond their own methods.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "api/proof.hpp"
#include "digest.hpp"

namespace zk_pow {

// The b in 0..len-1, ascending, whose tile (b + each offset of the pattern)
// belongs to the pattern's grid. A pattern with a zero period has no tiles.
std::vector<uint64_t> tile_bases(const PeriodicPattern& pattern, uint64_t len);

// Keyed BLAKE3 over the 16 transcript words, each little-endian, word 0 first.
norvel_blake3::Hash32 compute_jackpot_hash(const std::array<uint32_t, 16>& words,
                                           const norvel_blake3::Hash32& key);

}  // namespace zk_pow
