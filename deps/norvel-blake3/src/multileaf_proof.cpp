// Leaf selection from matrix rows and multi-leaf openings of a MerkleTree.
#include <algorithm>
#include <cstring>

#include "merkle.hpp"
#include "base/error.hpp"

namespace norvel_blake3 {

namespace {

std::vector<uint64_t> sorted_unique(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<uint64_t> MerkleTree::compute_leaf_indices_from_rows(std::span<const uint64_t> rows,
                                                                 uint64_t row_len) {
  // A zero row length would make the last byte of a row wrap below zero.
  NORVEL_INVARIANT(row_len >= 1, "row_len must be at least 1");
  std::vector<uint64_t> indices;
  for (uint64_t r : rows) {
    const uint64_t first = r * row_len / kChunkLen;
    const uint64_t last = ((r + 1) * row_len - 1) / kChunkLen;
    for (uint64_t c = first; c <= last; ++c) indices.push_back(c);
  }
  return sorted_unique(std::move(indices));
}

MerkleProof MerkleTree::get_multileaf_proof(std::span<const uint64_t> leaf_indices) const {
  NORVEL_INVARIANT(!leaf_indices.empty(), "leaf_indices must be non-empty");
  std::vector<uint64_t> known = sorted_unique({leaf_indices.begin(), leaf_indices.end()});
  uint64_t width = num_leaves();
  NORVEL_INVARIANT(known.back() < width, "leaf index out of bounds");

  MerkleProof proof;
  proof.leaf_indices = known;
  proof.num_leaves = width;
  proof.root = layers_.back().front();
  const auto bytes = data();
  proof.leaf_chunks.resize(known.size());  // zero where the data ends early
  for (size_t j = 0; j < known.size(); ++j) {
    const uint64_t begin = known[j] * kChunkLen;
    if (begin < bytes.size())
      std::memcpy(proof.leaf_chunks[j].data(), bytes.data() + begin,
                  std::min<uint64_t>(kChunkLen, bytes.size() - begin));
  }

  // Walk up level by level; `known` stays ascending, so a node's sibling is
  // known exactly when it is the neighbouring entry.
  for (size_t level = 0; width > 1; ++level) {
    const auto& nodes = layers_[level];
    for (size_t j = 0; j < known.size(); ++j) {
      const uint64_t i = known[j];
      if (i % 2 == 1) {
        if (j == 0 || known[j - 1] != i - 1) proof.siblings.push_back(nodes[i - 1]);
      } else {
        const bool sibling_known = j + 1 < known.size() && known[j + 1] == i + 1;
        const bool carried_up = i + 1 >= width;
        if (!sibling_known && !carried_up) proof.siblings.push_back(nodes[i + 1]);
      }
    }
    for (uint64_t& i : known) i /= 2;
    known.erase(std::unique(known.begin(), known.end()), known.end());
    width = (width + 1) / 2;
  }
  return proof;
}

}  // namespace norvel_blake3
