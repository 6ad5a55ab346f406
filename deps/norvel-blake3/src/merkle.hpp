// Keyed BLAKE3 Merkle tree over the 1024-byte chunks of a matrix. It keeps
// every level so that multi-leaf proofs can be cut from it, and its root is
// the keyed BLAKE3 hash of the data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "digest.hpp"
#include "hasher.hpp"
#include "merkle_proof.hpp"

namespace norvel_blake3 {

class MerkleTree {
 public:
  // Builds the tree over a copy of `data` (callers pass padded data).
  MerkleTree(std::span<const uint8_t> data, const Hash32& key);
  // Builds the tree over `data`, taken over without a copy.
  MerkleTree(std::vector<uint8_t>&& data, const Hash32& key);

  MerkleTree(MerkleTree&&) noexcept = default;
  MerkleTree& operator=(MerkleTree&&) noexcept = default;

  // Level 0 holds the chunk CVs (for at most one chunk: the root itself);
  // the last level holds the root alone. Empty data: one empty level.
  const std::vector<Level>& layers() const { return layers_; }
  std::span<const uint8_t> data() const;
  const Hash32& key() const { return key_; }

  // Hands the bytes back, leaving the tree without data: for a caller that
  // lends its buffer for one tree and keeps using it afterwards.
  std::vector<uint8_t> take_data() &&;

  // None for empty data.
  std::optional<Hash32> root() const;
  uint64_t num_leaves() const { return layers_.front().size(); }

  // Ascending, distinct chunk indices holding the given rows of a row-major
  // matrix with rows of `row_len` bytes.
  static std::vector<uint64_t> compute_leaf_indices_from_rows(std::span<const uint64_t> rows,
                                                              uint64_t row_len);

  // Opening of the given leaves (any order, duplicates allowed) with the
  // fewest siblings. Ends the thread on an empty or out-of-range index set.
  MerkleProof get_multileaf_proof(std::span<const uint64_t> leaf_indices) const;

 private:
  // `copy_to` (may be null) receives a copy of `input` during hashing.
  void build(std::span<const uint8_t> input, uint8_t* copy_to);

  std::vector<Level> layers_;
  // The bytes: the caller's vector when moved in, otherwise a buffer filled
  // while hashing (left uninitialised until then, to write it only once).
  std::vector<uint8_t> moved_data_;
  std::unique_ptr<uint8_t[]> copied_data_;
  size_t data_len_ = 0;
  Hash32 key_;
};

}  // namespace norvel_blake3
