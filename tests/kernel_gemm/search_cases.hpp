// One CPU-generated attempt with its expected device results: the transcript
// words of every tile as the device folds them, their bound hashes, and the
// tile with the smallest hash.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "main/cpu_reference.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "base/u256.hpp"

namespace kernel_gemm_test {

using Bytes32 = std::array<uint8_t, 32>;

// How the words of slices past K are formed: left 0 (gemm_g, the separate
// path), or repeating the last loaded slice (the Hopper fused kernel, which
// always runs 16 slices).
enum class SliceRule { zeros, repeat_last };

struct Attempt {
  uint64_t m = 0, n = 0, k = 0;
  norvel::Job job;
  norvel::Layout layout;
  norvel::Witness witness;

  int32_t tile_count() const { return int32_t(layout.n_row_tiles * layout.n_col_tiles); }
};

// Random matrices from a seeded generator, committed and noised on the CPU.
Attempt make_attempt(uint64_t m, uint64_t n, uint64_t k, uint64_t seed);

// The witness of plain matrices read back from the device (their noise
// computed on the CPU from their commitments).
norvel::Witness witness_from_plain(const std::vector<int8_t>& a, const std::vector<int8_t>& b, const Attempt& shape);

// The 16 words that the device hashes for tile i (row tile * n_col_tiles + column tile).
std::array<uint32_t, 16> device_words(const std::vector<int32_t>& xored, const Attempt& at, int32_t tile,
                                      SliceRule rule);

// The bound hash of every tile, keyed with Y.
std::vector<norvel::U256> tile_hashes(const norvel::Witness& w, const Attempt& at, SliceRule rule);

struct Best {
  int32_t tile = -1;
  norvel::U256 hash;
};
// Smallest bound hash over all tiles (first of equals), keyed with Y.
Best best_tile(const norvel::Witness& w, const Attempt& at, SliceRule rule);

Bytes32 le_bytes(const norvel::U256& v);
norvel::U256 minus_one(const norvel::U256& v);

}  // namespace kernel_gemm_test
