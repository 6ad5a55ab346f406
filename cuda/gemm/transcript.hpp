// Transcript arithmetic shared by the search kernels and their CPU twins:
// where a fold word goes, and whether a cell's bound hash wins.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/blake3_compress.hpp"
#include "common/constants.hpp"
#include "common/hd.hpp"
#include "common/u256_compare.hpp"
#include "gemm/gemm_shape.hpp"

namespace norvel::gemm {

// Where word j of cell c lies in gemm_g's shared cells: rotated by c / 2
// within the cell, so that the 32 consecutive cells a warp folds into (or
// reads in the epilogue) for one j fall on 32 distinct banks; unrotated, two
// cells share a 32-word bank row and the access is 16-way conflicted.
NORVEL_HD int cell_slot(int c, int j) { return c * kCellWords + (j + c / 2) % kCellWords; }

// Word j of cell (local row tile rl, local column tile cl) in a block's cells.
NORVEL_HD int cell_word(int rl, int cl, int j) { return cell_slot(kColTilesPerBlock * rl + cl, j); }

// Word j of tile (R, C) in `xored`: slice-major, then row tile, then column tile.
NORVEL_HD std::uint64_t xored_index(int j, int R, int C, int n_row_tiles, int n_col_tiles) {
  return (std::uint64_t(j) * std::uint64_t(n_row_tiles) + std::uint64_t(R)) *
             std::uint64_t(n_col_tiles) +
         std::uint64_t(C);
}

// A cell of a block tile folds only local tiles inside the block, and a
// tile is recorded or written only inside the tile counts; both hold for the
// fixed patterns and keep other maps from reaching outside a buffer.
NORVEL_HD bool local_tile_valid(int rl, int cl) {
  return rl >= 0 && cl >= 0 && rl < kRowTilesPerBlock && cl < kColTilesPerBlock;
}
NORVEL_HD bool tile_valid(int R, int C, int n_row_tiles, int n_col_tiles) {
  return R >= 0 && C >= 0 && R < n_row_tiles && C < n_col_tiles;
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

// Records a winning tile: the first compare-and-swap from -1 wins.
NORVEL_HD void record_hit(std::int32_t* hit_slot, std::int32_t index) {
#if defined(__CUDA_ARCH__)
  atomicCAS(hit_slot, -1, index);
#else
  std::int32_t expected = -1;
  std::atomic_ref<std::int32_t>(*hit_slot).compare_exchange_strong(expected, index);
#endif
}

NORVEL_HD bool hit_recorded(std::int32_t* hit_slot) {
#if defined(__CUDA_ARCH__)
  return *static_cast<std::int32_t volatile*>(hit_slot) != -1;
#else
  return std::atomic_ref<std::int32_t>(*hit_slot).load() != -1;
#endif
}

// blake3_bound_kernel, thread i: the tile's words from `xored` (0 past
// min(depth, 16)), hashed and compared; threads that start after a hit stop.
NORVEL_HD void bound_tile(std::uint64_t i, std::uint32_t const* xored, std::uint32_t const* key,
                          std::uint32_t const* target, std::int32_t* hit_slot, int depth,
                          int n_row_tiles, int n_col_tiles) {
  if (i >= std::uint64_t(n_row_tiles) * std::uint64_t(n_col_tiles) || hit_recorded(hit_slot)) return;
  int const R = int(i / std::uint64_t(n_col_tiles)), C = int(i % std::uint64_t(n_col_tiles));
  std::uint32_t words[kCellWords];
  // Fully unrolled with a predicate, so the words stay in registers.
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
  for (int j = 0; j < kCellWords; ++j)
    words[j] = j < depth ? xored[xored_index(j, R, C, n_row_tiles, n_col_tiles)] : 0u;
  if (cell_wins(words, key, target)) record_hit(hit_slot, std::int32_t(i));
}

}  // namespace norvel::gemm
