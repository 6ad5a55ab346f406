// The operands of one search launch, as the kernels receive them. The CPU
// twins take the same record.
#pragma once

#include <cstdint>

namespace norvel::gemm {

struct SearchArgs {
  std::int8_t const* a = nullptr;  // A', M rows of K
  std::int8_t const* b = nullptr;  // B', N rows of K
  std::uint32_t* xored = nullptr;  // write-out words, or null
  std::int32_t const* ro2ri = nullptr;
  std::int32_t const* co2ci = nullptr;
  std::uint32_t const* key = nullptr;     // 8 words
  std::uint32_t const* target = nullptr;  // 8 words
  std::int32_t* hit_slot = nullptr;
  int M = 0, N = 0, K = 0, depth = 0, n_row_tiles = 0, n_col_tiles = 0;
};

}  // namespace norvel::gemm
