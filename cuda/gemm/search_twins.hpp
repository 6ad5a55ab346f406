// CPU twins of the search kernels for the emulated device. Each is a scalar
// computation of one thread block (or one thread of the bound kernel) that
// yields the same transcript cells, words, hashes and hit recording as the
// device code; the sums are plain int32 dot products, not a model of the
// tensor-core instructions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gemm/gemm_shape.hpp"
#include "gemm/owner.hpp"
#include "gemm/search_args.hpp"
#include "gemm/transcript.hpp"

namespace norvel::gemm::twin {

enum class Epilogue { kPlain, kFused, kWrite };

// Cumulative int32 sums of a rows x cols block of A' B'^T, advanced one
// 128-wide slice of K at a time. Rows, columns and K past the matrices read
// as zero, like the predicated and out-of-bounds-filled loads.
class BlockSums {
 public:
  BlockSums(SearchArgs const& args, int row0, int rows, int col0, int cols)
      : args_(args), row0_(row0), rows_(rows), col0_(col0), cols_(cols),
        sums_(std::size_t(rows) * cols, 0) {}

  void add_slice(int slice) {
    int const k0 = slice * kc::kSliceK;
    int const k1 = std::min(k0 + kc::kSliceK, args_.K);
    if (k0 >= k1) return;
    std::uint64_t const K = std::uint64_t(args_.K);
    for (int r = 0; r < rows_; ++r) {
      if (row0_ + r >= args_.M) break;
      std::int8_t const* a = args_.a + std::uint64_t(row0_ + r) * K;
      for (int c = 0; c < cols_; ++c) {
        if (col0_ + c >= args_.N) break;
        std::int8_t const* b = args_.b + std::uint64_t(col0_ + c) * K;
        std::int32_t acc = 0;
        for (int k = k0; k < k1; ++k) acc += std::int32_t(a[k]) * std::int32_t(b[k]);
        std::int32_t& s = sums_[std::size_t(r) * cols_ + c];
        s = std::int32_t(std::uint32_t(s) + std::uint32_t(acc));
      }
    }
  }

  std::uint32_t at(int r, int c) const {
    return std::uint32_t(sums_[std::size_t(r) * cols_ + c]);
  }

  // XOR of the sums of rows r and r + 8 at columns first_col + {0, 1} + step * n.
  std::uint32_t fold(int r, int first_col, int step, int groups) const {
    std::uint32_t v = 0;
    for (int dr : {0, kRowTileSpan})
      for (int n = 0; n < groups; ++n)
        for (int dc : {0, 1}) v ^= at(r + dr, first_col + dc + step * n);
    return v;
  }

 private:
  SearchArgs const& args_;
  int row0_, rows_, col0_, cols_;
  std::vector<std::int32_t> sums_;
};

// gemm_g, block (bx, by): cells folded by the threads' ownership, then the epilogue.
inline void gemm_g_block(Epilogue epilogue, SearchArgs const& args, int bx, int by) {
  int const row0 = bx * kBlockM, col0 = by * kBlockN;
  std::int32_t const row_base = args.ro2ri[row0], col_base = args.co2ci[col0];
  std::int32_t row_map[kBlockM], col_map[kBlockN];
  for (int i = 0; i < kBlockM; ++i) {
    std::int32_t const v = args.ro2ri[row0 + i];
    row_map[i] = v < 0 ? -1 : v - row_base;
  }
  for (int i = 0; i < kBlockN; ++i) {
    std::int32_t const v = args.co2ci[col0 + i];
    col_map[i] = v < 0 ? -1 : v - col_base;
  }
  std::vector<std::uint32_t> cells(std::size_t(kCells) * kCellWords, 0);

  // One fold per 128 of K for the k-tiles the kernel runs, at most 16.
  int const k_tiles = (args.K + kBlockK - 1) / kBlockK;
  int const slices = std::min(2 * k_tiles / 4, kMaxSlices);
  BlockSums sums(args, row0, kBlockM, col0, kBlockN);
  for (int s = 0; s < slices; ++s) {
    sums.add_slice(s);
    for (int t = 0; t < kThreads; ++t) {
      GemmGOwner const own = gemm_g_owner(t);
      int const cl = col_map[own.first_col];
      for (int r : own.first_row) {
        int const rl = row_map[r];
        if (!local_tile_valid(rl, cl)) continue;
        cells[cell_word(rl, cl, s)] ^= sums.fold(r, own.first_col, 16, kBlockN / 16);
      }
    }
  }

  if (epilogue == Epilogue::kPlain) return;
  for (int t = 0; t < kCells; ++t) {
    std::int32_t const R = row_base + t / kColTilesPerBlock;
    std::int32_t const C = col_base + t % kColTilesPerBlock;
    if (!tile_valid(R, C, args.n_row_tiles, args.n_col_tiles)) continue;
    std::uint32_t cell[kCellWords];
    for (int j = 0; j < kCellWords; ++j) cell[j] = cells[cell_slot(t, j)];
    if (epilogue == Epilogue::kFused) {
      if (cell_wins(cell, args.key, args.target)) record_hit(args.hit_slot, R * args.n_col_tiles + C);
    } else {
      for (int j = 0; j < std::min(args.depth, kMaxSlices); ++j)
        args.xored[xored_index(j, R, C, args.n_row_tiles, args.n_col_tiles)] = cell[j];
    }
  }
}

// The wgmma kernels' tiles of one block: warpgroups x 128 threads, one tile each.
template <class PerTile>
inline void for_each_wgmma_tile(SearchArgs const& args, int row0, int col0, int warpgroups,
                                int slices, PerTile per_tile) {
  BlockSums sums(args, row0, 64 * warpgroups, col0, kTmaBlockN);
  std::vector<std::uint32_t> words(std::size_t(warpgroups) * 128 * kCellWords, 0);
  for (int s = 0; s < slices; ++s) {
    sums.add_slice(s);
    for (int t = 0; t < warpgroups * 128; ++t) {
      WgmmaOwner const own = wgmma_owner(t / 128, t % 128);
      words[std::size_t(t) * kCellWords + s] =
          sums.fold(own.first_row, 2 * own.col_tile, 8, kTmaBlockN / 8);
    }
  }
  std::int32_t const row_base = args.ro2ri[row0], col_base = args.co2ci[col0];
  for (int t = 0; t < warpgroups * 128; ++t) {
    WgmmaOwner const own = wgmma_owner(t / 128, t % 128);
    std::int32_t const R = row_base + own.local_row_tile, C = col_base + own.col_tile;
    if (!tile_valid(R, C, args.n_row_tiles, args.n_col_tiles)) continue;
    per_tile(R, C, &words[std::size_t(t) * kCellWords]);
  }
}

// gemm_hopper_tma_bound_g, block tile t (row blocks vary fastest). It always
// runs 16 slices; slices past K add nothing, so their words repeat the last.
inline void hopper_tma_tile(SearchArgs const& args, int tile) {
  int const tm = (args.M + kTmaBlockM - 1) / kTmaBlockM;
  int const row0 = (tile % tm) * kTmaBlockM, col0 = (tile / tm) * kTmaBlockN;
  for_each_wgmma_tile(args, row0, col0, 2, kTmaStages,
                      [&](std::int32_t R, std::int32_t C, std::uint32_t const* words) {
                        if (cell_wins(words, args.key, args.target))
                          record_hit(args.hit_slot, R * args.n_col_tiles + C);
                      });
}

// gemm_gmma_cta_g, block (bx, by): the write-out instance stores one word per
// completed 128 of K up to 2048; the plain instance stores nothing.
inline void gemm_gmma_block(bool write, SearchArgs const& args, int bx, int by) {
  int const k_tiles = (args.K + kGmmaBlockK - 1) / kGmmaBlockK;
  int const slices = std::min(k_tiles / 2, kMaxSlices);
  for_each_wgmma_tile(args, bx * kGmmaBlockM, by * kGmmaBlockN, 3, slices,
                      [&](std::int32_t R, std::int32_t C, std::uint32_t const* words) {
                        if (!write) return;
                        for (int j = 0; j < slices; ++j)
                          args.xored[xored_index(j, R, C, args.n_row_tiles, args.n_col_tiles)] = words[j];
                      });
}

}  // namespace norvel::gemm::twin
