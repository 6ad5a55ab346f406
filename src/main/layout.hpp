// The tile grid of one M x N shape: which rows of A and of the stored B make
// up each tile, and the row-to-tile maps the kernel library receives.
#pragma once

#include <cstdint>
#include <vector>

#include "api/proof.hpp"
#include "base/error.hpp"

namespace norvel {

struct Layout {
  std::vector<uint64_t> row_offsets;  // rows of a tile from its base row
  std::vector<uint64_t> col_offsets;  // B rows of a tile from its base
  std::vector<uint64_t> row_bases;    // ascending
  std::vector<uint64_t> col_bases;    // ascending
  std::vector<int32_t> ro2ri;         // M entries: row tile of each row of A, -1 for none
  std::vector<int32_t> co2ci;         // N entries: column tile of each row of B, -1 for none
  uint64_t n_row_tiles = 0;
  uint64_t n_col_tiles = 0;

  // Refuses a shape whose tiles would reach past row M - 1 of A or N - 1 of B.
  static Result<Layout> create(const zk_pow::MiningConfiguration& config, uint64_t m, uint64_t n);
};

}  // namespace norvel
