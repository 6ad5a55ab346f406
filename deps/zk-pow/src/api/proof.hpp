// The proof-of-work records: tile patterns, the mining configuration, the
// incomplete block header and the proof sent to the pool. Their operations
// and byte forms are defined in proof_utils.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "merkle_proof.hpp"
#include "base/error.hpp"

namespace zk_pow {

// Three nested progressions of offsets, innermost first:
// { i*stride0 + j*stride1 + l*stride2 : i < count0, j < count1, l < count2 }.
struct PeriodicPattern {
  uint32_t stride0 = 1;
  uint32_t count0 = 1;
  uint32_t stride1 = 1;
  uint32_t count1 = 1;
  uint32_t stride2 = 1;
  uint32_t count2 = 1;

  static constexpr size_t kByteLen = 6;

  static norvel::Result<PeriodicPattern> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kByteLen> to_bytes() const;
  static norvel::Result<PeriodicPattern> from_list(std::span<const uint32_t> offsets);
  std::vector<uint32_t> to_list() const;
  bool is_valid() const;
  uint32_t size() const { return count0 * count1 * count2; }

  friend bool operator==(const PeriodicPattern&, const PeriodicPattern&) = default;
};

struct MiningConfiguration {
  uint32_t k = 0;
  uint16_t rank = 0;
  PeriodicPattern rows_pattern;
  PeriodicPattern cols_pattern;  // rows of the stored B, the product's columns
  std::array<uint8_t, 32> reserved{};

  static constexpr size_t kByteLen = 52;
  std::array<uint8_t, kByteLen> to_bytes() const;
};

struct IncompleteBlockHeader {
  uint32_t version = 0;
  std::array<uint8_t, 32> prev_block_hash{};  // byte-reversed against the wire
  std::array<uint8_t, 32> merkle_root{};      // byte-reversed against the wire
  uint32_t time = 0;
  uint32_t bits = 0;

  static constexpr size_t kByteLen = 76;
  static norvel::Result<IncompleteBlockHeader> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kByteLen> to_bytes() const;
};

struct MatrixMerkleProof {
  norvel_blake3::MerkleProof proof;
  std::vector<uint64_t> rows;  // the opened rows as the caller gave them

  size_t encoded_len() const;
};

struct PlainProof {
  uint64_t m = 0;
  uint64_t n = 0;
  uint64_t k = 0;
  uint64_t rank = 0;
  MatrixMerkleProof a_proof;
  MatrixMerkleProof b_proof;

  // Fixed-width little-endian fields with u64 list counts, no padding.
  std::vector<uint8_t> to_bytes() const;
};

}  // namespace zk_pow
