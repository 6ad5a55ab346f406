// The CPU reference of one mining attempt: random matrices, their commitments
// and noise (the witness), and the tile searches over the noised product.
// Plain loops over whole matrices in memory: for small shapes and one-shot
// validations, not for mining.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "main/job.hpp"
#include "main/layout.hpp"
#include "base/u256.hpp"

namespace norvel {

struct Witness {
  std::vector<int8_t> a_plain;   // M x K, row-major
  std::vector<int8_t> b_plain;   // stored B: N x K, row-major
  std::vector<int8_t> a_noised;  // empty when built without noise
  std::vector<int8_t> b_noised;  // empty when built without noise
  std::array<uint8_t, 32> jackpot_key{};  // Y: keys A's noise and the jackpot hash
  std::array<uint8_t, 32> seed_b{};       // X: keys B's noise
};

// Fills the whole span with the generator's next bytes, in order.
using RandomBytes = std::function<void(std::span<uint8_t>)>;

// Draws A (M x K bytes) then B (N x K bytes) from `random`, commits to both
// with the job key and, when asked, adds the noise. With the environment
// variable GEN_PROFILE set, prints one "[gen]" timing line per stage.
Witness gen_witness(const RandomBytes& random, uint64_t m, uint64_t n, uint64_t k, const Job& job,
                    bool with_noise);

struct TileIndex {
  uint64_t row_tile = 0;
  uint64_t col_tile = 0;
  friend bool operator==(const TileIndex&, const TileIndex&) = default;
};

// The first tile, row tile by row tile, whose hash is at or below the job's
// scaled target; slices are the job's rank wide.
std::optional<TileIndex> search_cpu(const Witness& witness, const Job& job, const Layout& layout,
                                    uint64_t k);

struct BestTile {
  TileIndex tile;
  U256 hash;
};

// The tile with the smallest hash (the first of equals) and that hash.
BestTile best_cpu_tile_and_bound(const Witness& witness, const Layout& layout, uint64_t k);

// The plain XOR word of every slice and tile, slice-major, then row tile,
// then column tile: (K / 128) x n_row_tiles x n_col_tiles words.
std::vector<int32_t> xored_cpu(const Witness& witness, const Layout& layout, uint64_t k);

}  // namespace norvel
