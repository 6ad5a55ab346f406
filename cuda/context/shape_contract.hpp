// The shapes the kernel library accepts: M a multiple of 128, N a multiple of
// 256, K a multiple of 128, tile counts within the matrix and tile maps whose
// entries are -1 or a tile index. Anything else is refused at creation, so no
// kernel can read or write outside a buffer.
#pragma once

#include <cstdint>
#include <cstdio>

namespace norvel::kernel {

inline constexpr int32_t kRowMultiple = 128;
inline constexpr int32_t kColMultiple = 256;
inline constexpr int32_t kKMultiple = 128;
// The GEMM kernels index A' and B' with 32-bit offsets: rows x K must stay
// below 2^31 (N < 1,048,576 at K = 2048).
inline constexpr uint64_t kMaxOperandBytes = 1ull << 31;

inline bool tile_map_valid(const int32_t* map, int32_t len, int32_t tiles) {
  if (map == nullptr) return false;
  for (int32_t i = 0; i < len; ++i) {
    if (map[i] < -1 || map[i] >= tiles) return false;
  }
  return true;
}

inline bool shape_accepted(int32_t device, int32_t m, int32_t n, int32_t k, int32_t n_row_tiles, int32_t n_col_tiles,
                           const int32_t* ro2ri, const int32_t* co2ci) {
  const bool dims = m > 0 && n > 0 && k > 0 && m % kRowMultiple == 0 && n % kColMultiple == 0 && k % kKMultiple == 0;
  const bool tiles = n_row_tiles > 0 && n_col_tiles > 0 && n_row_tiles <= m && n_col_tiles <= n;
  const bool offsets = dims && uint64_t(m) * uint64_t(k) < kMaxOperandBytes && uint64_t(n) * uint64_t(k) < kMaxOperandBytes;
  if (dims && tiles && offsets && tile_map_valid(ro2ri, m, n_row_tiles) && tile_map_valid(co2ci, n, n_col_tiles)) return true;
  std::fprintf(stderr,
               "zq_init: device %d: shape M=%d N=%d K=%d with %d x %d tiles refused (M must be a multiple of 128, N of "
               "256, K of 128, M*K and N*K below 2^31, and the tile maps must hold -1 or a tile index)\n",
               device, m, n, k, n_row_tiles, n_col_tiles);
  return false;
}

}  // namespace norvel::kernel
