// Transcript arithmetic shared by the search kernels and their CPU twins:
// where a fold word goes, and whether a cell's bound hash wins.
#pragma once

#include <cstdint>

#include "common/blake3_compress.hpp"
#include "common/constants.hpp"
#include "common/hd.hpp"
#include "common/u256_compare.hpp"
#include "gemm/gemm_shape.hpp"

namespace norvel::gemm {

// Word j of cell (local row tile rl, local column tile cl) in a block's cells.
NORVEL_HD int cell_word(int rl, int cl, int j) {
  return (kColTilesPerBlock * rl + cl) * kCellWords + j;
}

// Word j of tile (R, C) in `xored`: slice-major, then row tile, then column tile.
NORVEL_HD std::uint64_t xored_index(int j, int R, int C, int n_row_tiles, int n_col_tiles) {
  return (std::uint64_t(j) * std::uint64_t(n_row_tiles) + std::uint64_t(R)) *
             std::uint64_t(n_col_tiles) +
         std::uint64_t(C);
}

// Keyed BLAKE3 of the 16 words as one 64-byte root chunk.
NORVEL_HD void bound_hash(std::uint32_t const words[kCellWords], std::uint32_t const key[8],
                               std::uint32_t hash[8]) {
  kc::blake3_compress_cv(key, words, 0, kc::kBlockLen,
                         kc::kChunkStart | kc::kChunkEnd | kc::kRoot | kc::kKeyedHash, hash);
}

// A cell wins when its bound hash is at or below the target.
NORVEL_HD bool cell_wins(std::uint32_t const words[kCellWords], std::uint32_t const key[8],
                              std::uint32_t const target[8]) {
  std::uint32_t hash[8];
  bound_hash(words, key, hash);
  return kc::u256_at_most(hash, target);
}

}  // namespace norvel::gemm
