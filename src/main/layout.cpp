#include "main/layout.hpp"

#include <algorithm>
#include <optional>

#include "api/proof_utils.hpp"

namespace norvel {

namespace {

std::vector<uint64_t> offsets_of(const zk_pow::PeriodicPattern& pattern) {
  const auto list = pattern.to_list();
  return {list.begin(), list.end()};
}

// The highest row any tile uses, when there is a tile.
std::optional<uint64_t> last_row(const std::vector<uint64_t>& bases,
                                 const std::vector<uint64_t>& offsets) {
  if (bases.empty() || offsets.empty()) return std::nullopt;
  return bases.back() + *std::max_element(offsets.begin(), offsets.end());
}

std::vector<int32_t> tile_map(uint64_t len, const std::vector<uint64_t>& bases,
                              const std::vector<uint64_t>& offsets) {
  std::vector<int32_t> map(len, -1);
  for (size_t t = 0; t < bases.size(); ++t)
    for (uint64_t o : offsets) map[bases[t] + o] = static_cast<int32_t>(t);
  return map;
}

}  // namespace

Result<Layout> Layout::create(const zk_pow::MiningConfiguration& config, uint64_t m, uint64_t n) {
  Layout l;
  l.row_offsets = offsets_of(config.rows_pattern);
  l.col_offsets = offsets_of(config.cols_pattern);
  l.row_bases = zk_pow::tile_bases(config.rows_pattern, m);
  l.col_bases = zk_pow::tile_bases(config.cols_pattern, n);

  // Checked before any map is written: a tile past the end would write past it.
  if (auto last = last_row(l.row_bases, l.row_offsets); last && *last >= m)
    return Error::fmt("shape refused: M = {} leaves row tile {} reaching row {} of A",
                      m, l.row_bases.size() - 1, *last);
  if (auto last = last_row(l.col_bases, l.col_offsets); last && *last >= n)
    return Error::fmt("shape refused: N = {} leaves column tile {} reaching row {} of B",
                      n, l.col_bases.size() - 1, *last);

  l.ro2ri = tile_map(m, l.row_bases, l.row_offsets);
  l.co2ci = tile_map(n, l.col_bases, l.col_offsets);
  l.n_row_tiles = l.row_bases.size();
  l.n_col_tiles = l.col_bases.size();
  return l;
}

}  // namespace norvel
