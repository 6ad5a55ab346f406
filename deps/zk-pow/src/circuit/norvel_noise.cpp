#include "circuit/norvel_noise.hpp"

#include <algorithm>

#include "base/parallel_for.hpp"

#include "le_bytes.hpp"
#include "base/error.hpp"

namespace zk_pow {

using norvel_blake3::Hash32;

namespace {

constexpr uint64_t kBlockLen = 32;
constexpr uint32_t kPairsPerBlock = 8;

Hash32 noise_block(NoiseStream stream, const Label& label, const Hash32& key, uint64_t block) {
  uint32_t label_words[8];
  for (size_t i = 0; i < 8; ++i) label_words[i] = static_cast<uint32_t>(get_le(&label[4 * i], 4));
  uint32_t words[16];
  noise_block_message(words, stream, block, label_words);
  std::array<uint8_t, 64> message;
  for (size_t i = 0; i < 16; ++i) put_le(&message[4 * i], words[i], 4);
  return norvel_blake3::blake3_digest(message, key);
}

void fill_noise_rows(std::vector<int8_t>& out, const std::vector<std::vector<int8_t>>& factors,
                     const std::vector<IndexPair>& pairs) {
  const size_t k = pairs.size();
  out.resize(factors.size() * k);
  norvel::parallel_for(size_t{0}, factors.size(), [&](size_t row) {
    const int8_t* f = factors[row].data();
    int8_t* dst = out.data() + row * k;
    for (size_t p = 0; p < k; ++p)
      dst[p] = static_cast<int8_t>(f[pairs[p].a] - f[pairs[p].b]);
  });
}

}  // namespace

std::vector<int8_t> factor_row(const Label& label, const Hash32& key, uint32_t r, uint64_t i) {
  std::vector<int8_t> row;
  row.reserve(r);
  const uint64_t first = uint64_t{r} * i;
  const uint64_t end = first + r;
  for (uint64_t block = first / kBlockLen; block * kBlockLen < end; ++block) {
    const Hash32 bytes = noise_block(NoiseStream::kFactor, label, key, block);
    const uint64_t lo = std::max(first, block * kBlockLen);
    const uint64_t hi = std::min(end, (block + 1) * kBlockLen);
    for (uint64_t pos = lo; pos < hi; ++pos) row.push_back(factor_value(bytes[pos - block * kBlockLen]));
  }
  return row;
}

std::vector<IndexPair> generate_permutation_matrix(const Label& label, const Hash32& key,
                                                   uint64_t k, uint32_t r) {
  NORVEL_INVARIANT(r >= 2 && (r & (r - 1)) == 0, "noise rank must be a power of two, at least 2");
  std::vector<IndexPair> pairs(k);
  const uint64_t groups = (k + kPairsPerBlock - 1) / kPairsPerBlock;
  norvel::parallel_for(uint64_t{0}, groups, [&](uint64_t g) {
    const Hash32 bytes = noise_block(NoiseStream::kPair, label, key, g);
    for (uint32_t t = 0; t < kPairsPerBlock && g * kPairsPerBlock + t < k; ++t) {
      const auto w = static_cast<uint32_t>(get_le(&bytes[4 * t], 4));
      pairs[g * kPairsPerBlock + t] = index_pair(w, r);
    }
  });
  return pairs;
}

MMSlice compute_noise_for_indices(uint64_t k, uint32_t r, const std::array<Hash32, 2>& seeds,
                                  std::span<const uint64_t> rows, std::span<const uint64_t> cols) {
  const Hash32& x = seeds[0];
  const Hash32& y = seeds[1];
  std::vector<std::vector<int8_t>> factors_a;
  factors_a.reserve(rows.size());
  for (uint64_t i : rows) factors_a.push_back(factor_row(kLabelA, y, r, i));
  const auto pairs_a = generate_permutation_matrix(kLabelA, y, k, r);
  const auto pairs_b = generate_permutation_matrix(kLabelB, x, k, r);
  std::vector<std::vector<int8_t>> factors_b;
  factors_b.reserve(cols.size());
  for (uint64_t c : cols) factors_b.push_back(factor_row(kLabelB, x, r, c));

  MMSlice slice;
  fill_noise_rows(slice.a_noise, factors_a, pairs_a);
  fill_noise_rows(slice.b_noise, factors_b, pairs_b);
  return slice;
}

}  // namespace zk_pow
