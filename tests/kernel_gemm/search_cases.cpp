/*
 * Builds the CPU side of each search test: seeded attempts, witnesses rebuilt from plain matrices,
 * and the words and hashes the device should produce per tile. device_words lays out a tile's 16
 * words from xored_cpu's slice-major list, tile_hashes hashes them with the witness's jackpot key,
 * and best_tile picks the smallest.
 */
#include "search_cases.hpp"

#include <random>
#include <span>

#include "api/proof_utils.hpp"

namespace kernel_gemm_test {

Attempt make_attempt(uint64_t m, uint64_t n, uint64_t k, uint64_t seed) {
  Attempt at;
  at.m = m;
  at.n = n;
  at.k = k;
  at.job = norvel::dummy_job(k);
  // Byte i of the key is seed * 31 + i truncated to 8 bits, so different seeds give different job
  // keys.
  for (size_t i = 0; i < at.job.job_key.size(); ++i) at.job.job_key[i] = uint8_t(seed * 31 + i);
  at.layout = norvel::Layout::create(at.job.config, m, n).value();
  std::mt19937_64 rng(seed);
  at.witness = norvel::gen_witness(
      [&](std::span<uint8_t> out) {
        for (uint8_t& b : out) b = uint8_t(rng());
      },
      m, n, k, at.job, true);
  return at;
}

norvel::Witness witness_from_plain(const std::vector<int8_t>& a, const std::vector<int8_t>& b, const Attempt& shape) {
  // gen_witness maps a byte v to (v & 0x7F) - 64, so entry e comes back from e + 64.
  std::vector<uint8_t> bytes;
  for (int8_t e : a) bytes.push_back(uint8_t(e + 64));
  for (int8_t e : b) bytes.push_back(uint8_t(e + 64));
  size_t next = 0;
  return norvel::gen_witness(
      [&](std::span<uint8_t> out) {
        // bytes.at throws if gen_witness asks for more bytes than a and b together supply.
        for (uint8_t& v : out) v = bytes.at(next++);
      },
      shape.m, shape.n, shape.k, shape.job, true);
}

std::array<uint32_t, 16> device_words(const std::vector<int32_t>& xored, const Attempt& at, int32_t tile,
                                      SliceRule rule) {
  const uint64_t tiles = at.layout.n_row_tiles * at.layout.n_col_tiles;
  // Slices are capped at 16: K = 1024 gives 8, so words 8..15 stay 0 or, under repeat_last, copy
  // word 7.
  const uint64_t slices = std::min<uint64_t>(at.k / 128, 16);
  std::array<uint32_t, 16> words{};
  for (uint64_t j = 0; j < 16; ++j) {
    if (j < slices) {
      // xored is slice-major: slice j of tile t sits at j * tiles + t.
      words[j] = uint32_t(xored.at(j * tiles + uint64_t(tile)));
    } else if (rule == SliceRule::repeat_last && j > 0) {
      words[j] = words[j - 1];
    }
  }
  return words;
}

std::vector<norvel::U256> tile_hashes(const norvel::Witness& w, const Attempt& at, SliceRule rule) {
  const std::vector<int32_t> xored = norvel::xored_cpu(w, at.layout, at.k);
  std::vector<norvel::U256> out;
  for (int32_t t = 0; t < at.tile_count(); ++t) {
    out.push_back(norvel::U256::from_le_bytes(
        zk_pow::compute_jackpot_hash(device_words(xored, at, t, rule), w.jackpot_key)));
  }
  return out;
}

Best best_tile(const norvel::Witness& w, const Attempt& at, SliceRule rule) {
  const std::vector<norvel::U256> hashes = tile_hashes(w, at, rule);
  Best best{-1, norvel::U256::max()};
  for (int32_t t = 0; t < at.tile_count(); ++t) {
    // The strict < keeps the first of equal hashes.
    if (best.tile < 0 || hashes[t] < best.hash) best = {t, hashes[t]};
  }
  return best;
}

Bytes32 le_bytes(const norvel::U256& v) { return v.to_le_bytes(); }

norvel::U256 minus_one(const norvel::U256& v) {
  Bytes32 b = v.to_le_bytes();
  // Little-endian decrement with borrow: bytes 00 05 become FF 04; an all-zero value wraps to all
  // ones.
  for (uint8_t& x : b) {
    if (x-- != 0) break;
  }
  return norvel::U256::from_le_bytes(b);
}

}  // namespace kernel_gemm_test
