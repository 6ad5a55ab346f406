// A multi-leaf opening of one MerkleTree.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "chunk.hpp"
#include "digest.hpp"

namespace norvel_blake3 {

struct MerkleProof {
  std::vector<Chunk> leaf_chunks;      // in the order of leaf_indices; zero past the data
  std::vector<uint64_t> leaf_indices;  // strictly ascending
  uint64_t num_leaves = 0;             // length of the tree's level 0
  Hash32 root{};
  std::vector<Hash32> siblings;        // level by level from the leaves, ascending within a level
};

}  // namespace norvel_blake3
