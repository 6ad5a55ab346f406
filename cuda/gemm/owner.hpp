// Which sums each thread of the search kernels accumulates. The fold relies
// on it; the CPU twins fold by the same rule, and the host checks that it is
// exactly the partition of each kernel's TiledMMA.
#pragma once

#include "common/hd.hpp"

namespace norvel::gemm {

// gemm_g (m16n8k32 atom, 4 x 2 warps): two row tiles whose first rows are
// wm*16 + g and 64 + wm*16 + g (second rows 8 further), one column group
// wn*8 + 2q + {0, 1} + 16n for n = 0..15.
struct GemmGOwner {
  int first_row[2];
  int first_col;
};
NORVEL_HD GemmGOwner gemm_g_owner(int thread) {
  int const warp = thread / 32, lane = thread % 32;
  int const wm = warp % 4, wn = warp / 4, g = lane / 4, q = lane % 4;
  return {{wm * 16 + g, 64 + wm * 16 + g}, wn * 8 + 2 * q};
}

// wgmma kernels (64 x 256 per warpgroup): thread l of warp w in computing
// warpgroup c holds rows 64c + 16w + g and +8, columns 8n + 2q + {0, 1} for
// n = 0..31, which is exactly one tile under the fixed patterns.
struct WgmmaOwner {
  int first_row;     // within the block tile
  int local_row_tile;
  int col_tile;      // q, also the first column 2q
};
NORVEL_HD WgmmaOwner wgmma_owner(int warpgroup, int thread_in_warpgroup) {
  int const w = thread_in_warpgroup / 32, lane = thread_in_warpgroup % 32;
  int const g = lane / 4, q = lane % 4;
  return {64 * warpgroup + 16 * w + g, (4 * warpgroup + w) * 8 + g, q};
}

}  // namespace norvel::gemm
