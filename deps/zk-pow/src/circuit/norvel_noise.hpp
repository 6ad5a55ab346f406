// Low-rank noise derived from the commitments: per-row factor values from a
// keyed BLAKE3 stream and one list of index pairs per side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "circuit/element_rules.hpp"
#include "digest.hpp"

namespace zk_pow {

using Label = std::array<uint8_t, 32>;

// The ASCII text followed by zero bytes.
constexpr Label make_label(std::string_view text) {
  Label label{};
  for (size_t i = 0; i < text.size() && i < label.size(); ++i)
    label[i] = static_cast<uint8_t>(text[i]);
  return label;
}

inline constexpr Label kLabelA = make_label(kLabelTextA);
inline constexpr Label kLabelB = make_label(kLabelTextB);

// Noise rows in the order requested, each of k values, row-major.
struct MMSlice {
  std::vector<int8_t> a_noise;  // one row per requested row of A
  std::vector<int8_t> b_noise;  // one row per requested row of stored B
};

// The r factors of row i: stream bytes r*i .. r*i + r - 1.
std::vector<int8_t> factor_row(const Label& label, const norvel_blake3::Hash32& key, uint32_t r,
                               uint64_t i);

// K index pairs; r must be a power of two, at least 2.
std::vector<IndexPair> generate_permutation_matrix(const Label& label,
                                                   const norvel_blake3::Hash32& key, uint64_t k,
                                                   uint32_t r);

// seeds = [X, Y]: side A is keyed with Y, side B with X.
MMSlice compute_noise_for_indices(uint64_t k, uint32_t r,
                                  const std::array<norvel_blake3::Hash32, 2>& seeds,
                                  std::span<const uint64_t> rows, std::span<const uint64_t> cols);

}  // namespace zk_pow
