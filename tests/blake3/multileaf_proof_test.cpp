/*
 * Checks MerkleTree's multi-leaf proofs: mapping byte rows to the chunks they touch, which
 * siblings a proof lists and in what order, the copied leaf chunks, and the errors thrown on bad
 * input. A small verifier here rebuilds the root from a proof alone, level by level, so each proof
 * is judged by whether it verifies.
 */
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hasher.hpp"
#include "merkle.hpp"
#include "test_bytes.hpp"

namespace norvel_blake3 {
namespace {

using testing::random_bytes;
using testing::test_key;

TEST(LeafIndicesFromRows, CoverEveryChunkTouchedByTheRows) {
  const struct {
    std::vector<uint64_t> rows;
    uint64_t row_len;
    std::vector<uint64_t> expected;
  } cases[] = {
      {{0}, 2048, {0, 1}},
      {{3, 1}, 100, {0}},
      {{10}, 1000, {9, 10}},
      {{5}, 2048, {10, 11}},
      {{5, 5}, 2048, {10, 11}},
      {{8, 0}, 2048, {0, 1, 16, 17}},
      {{2, 0, 1}, 1024, {0, 1, 2}},
      {{1}, 1, {0}},
      {{3}, 1536, {4, 5}},  // bytes 4608..6143
      {{1ull << 40}, 4096, {1ull << 42, (1ull << 42) + 1, (1ull << 42) + 2, (1ull << 42) + 3}},
      {{}, 2048, {}},
  };
  // Row r spans bytes r*row_len to (r+1)*row_len-1 and yields every chunk those bytes touch,
  // merged across rows, sorted and without duplicates; row 10 of 1000 bytes covers bytes 10000 to
  // 10999, which are chunks 9 and 10.
  for (const auto& c : cases)
    EXPECT_EQ(MerkleTree::compute_leaf_indices_from_rows(c.rows, c.row_len), c.expected)
        << c.rows.size() << " rows of " << c.row_len;

  // Rows 640 to 703 of 2048 bytes are two chunks each, giving 128 chunks from 1280 to 1407.
  std::vector<uint64_t> tile_of_b(64);
  for (size_t i = 0; i < 64; ++i) tile_of_b[i] = 640 + i;
  const auto indices = MerkleTree::compute_leaf_indices_from_rows(tile_of_b, 2048);
  ASSERT_EQ(indices.size(), 128u);
  EXPECT_EQ(indices.front(), 1280u);
  EXPECT_EQ(indices.back(), 1407u);
}

// Where each expected sibling sits in the tree: (level, node).
struct SiblingCase {
  size_t leaves;
  std::vector<uint64_t> indices;
  std::vector<std::pair<size_t, size_t>> siblings;
};

TEST(MultileafProof, SiblingsAreTheUnknownNeighboursLevelByLevel) {
  // Siblings run from the leaves up, left to right within a level, and omit any node the proof can
  // compute. For 3 leaves and index 1, (0, 2) names the carried node, which is also node 1 of
  // level 1.
  const SiblingCase cases[] = {
      {4, {0}, {{0, 1}, {1, 1}}},
      {4, {0, 1}, {{1, 1}}},
      {4, {0, 3}, {{0, 1}, {0, 2}}},
      {4, {3, 0}, {{0, 1}, {0, 2}}},
      {4, {0, 1, 2, 3}, {}},
      {3, {2}, {{1, 0}}},
      {3, {1}, {{0, 0}, {0, 2}}},
      {5, {4}, {{2, 0}}},
      {5, {3}, {{0, 2}, {1, 0}, {2, 1}}},
      {1, {0}, {}},
  };
  const auto data = random_bytes(5 * kChunkLen, 12);
  for (const auto& c : cases) {
    const MerkleTree tree(std::span<const uint8_t>(data).first(c.leaves * kChunkLen), test_key());
    const MerkleProof proof = tree.get_multileaf_proof(c.indices);
    std::vector<Hash32> expected;
    for (auto [level, node] : c.siblings) expected.push_back(tree.layers()[level][node]);
    EXPECT_EQ(proof.siblings, expected) << c.leaves << " leaves, first index " << c.indices[0];
    EXPECT_EQ(proof.num_leaves, c.leaves);
    EXPECT_EQ(proof.root, *tree.root());
  }
}

TEST(MultileafProof, SingleLeafTreeOpensTheChunkAgainstItsKeyedHash) {
  const Hash32 key = test_key();
  const auto data = random_bytes(kChunkLen, 13);
  const MerkleProof proof = MerkleTree(data, key).get_multileaf_proof(std::vector<uint64_t>{0});
  EXPECT_TRUE(proof.siblings.empty());
  EXPECT_EQ(proof.num_leaves, 1u);
  EXPECT_EQ(proof.root, blake3_digest(data, key));
  ASSERT_EQ(proof.leaf_chunks.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(proof.leaf_chunks[0], data));
}

TEST(MultileafProof, IndicesAreSortedDedupedAndChunksCopiedZeroFilled) {
  // 5.5 chunks: the last leaf's chunk reads zero past the data.
  const auto data = random_bytes(5 * kChunkLen + 512, 14);
  const MerkleTree tree(data, test_key());
  // Index 5 comes twice and out of order; the proof keeps 2 and 5 once each, ascending.
  const MerkleProof proof = tree.get_multileaf_proof(std::vector<uint64_t>{5, 2, 5});
  EXPECT_EQ(proof.leaf_indices, (std::vector<uint64_t>{2, 5}));
  ASSERT_EQ(proof.leaf_chunks.size(), 2u);
  EXPECT_TRUE(std::ranges::equal(proof.leaf_chunks[0], std::span(data).subspan(2 * kChunkLen, kChunkLen)));
  // The last chunk has only 512 data bytes, so the expected copy is a zeroed chunk with those
  // bytes at the front.
  Chunk last{};
  std::copy(data.begin() + 5 * kChunkLen, data.end(), last.begin());
  EXPECT_EQ(proof.leaf_chunks[1], last);
}

// Recomputes the root from a proof alone, walking the levels as a verifier
// would: known nodes pair with their known neighbour or the next sibling
// from the list, the top pair uses the root operation, an odd last node is
// carried up. Fails the test on a malformed proof.
Hash32 recompute_root(const MerkleProof& proof, const Hash32& key) {
  const Blake3Hasher h(key);
  // With one leaf the root is the keyed digest of the chunk itself, and there are no merges.
  if (proof.num_leaves == 1) return blake3_digest(proof.leaf_chunks.at(0), key);
  std::vector<std::pair<uint64_t, Hash32>> known;
  for (size_t j = 0; j < proof.leaf_indices.size(); ++j)
    known.emplace_back(proof.leaf_indices[j], h.chunk_cv(proof.leaf_chunks[j], proof.leaf_indices[j]));
  size_t next_sibling = 0;
  // When the list runs out it records a failure and returns a value-initialized hash so the walk
  // can still finish.
  auto take_sibling = [&] {
    EXPECT_LT(next_sibling, proof.siblings.size()) << "proof runs out of siblings";
    return next_sibling < proof.siblings.size() ? proof.siblings[next_sibling++] : Hash32{};
  };
  // width is the node count of the current level, halving rounded up, for example 5, 3, 2; at 2
  // the merge is the root merge.
  for (uint64_t width = proof.num_leaves; width > 1; width = (width + 1) / 2) {
    const bool top = width == 2;
    auto combine = [&](const Hash32& l, const Hash32& r) { return top ? h.merge_root(l, r) : h.parent_cv(l, r); };
    std::vector<std::pair<uint64_t, Hash32>> up;
    for (size_t j = 0; j < known.size(); ++j) {
      const auto& [i, node] = known[j];
      // A known even left neighbour would already have consumed this node, so an odd index takes
      // its left partner from the sibling list.
      if (i % 2 == 1) {
        up.emplace_back(i / 2, combine(take_sibling(), node));
      } else if (j + 1 < known.size() && known[j + 1].first == i + 1) {
        up.emplace_back(i / 2, combine(node, known[j + 1].second));
        ++j;
      } else if (i + 1 >= width) {
        up.emplace_back(i / 2, node);
      } else {
        up.emplace_back(i / 2, combine(node, take_sibling()));
      }
    }
    known = std::move(up);
  }
  // Every listed sibling must be used exactly once, and the walk must end in a single node.
  EXPECT_EQ(next_sibling, proof.siblings.size()) << "unused siblings";
  EXPECT_EQ(known.size(), 1u);
  return known.at(0).second;
}

TEST(MultileafProof, IndependentVerifierRecomputesTheRoot) {
  const Hash32 key = test_key(21);
  const auto data = random_bytes(40 * kChunkLen, 15);
  std::mt19937_64 rng(16);
  for (size_t leaves = 1; leaves <= 40; ++leaves) {
    const MerkleTree tree(std::span<const uint8_t>(data).first(leaves * kChunkLen), key);
    for (int round = 0; round < 12; ++round) {
      // Random set sizes from one leaf to all of them, duplicates included.
      std::vector<uint64_t> indices(1 + rng() % leaves);
      for (auto& i : indices) i = rng() % leaves;
      const MerkleProof proof = tree.get_multileaf_proof(indices);
      ASSERT_EQ(proof.leaf_chunks.size(), proof.leaf_indices.size());
      ASSERT_TRUE(std::is_sorted(proof.leaf_indices.begin(), proof.leaf_indices.end()));
      for (size_t j = 0; j < proof.leaf_indices.size(); ++j)
        ASSERT_TRUE(std::ranges::equal(proof.leaf_chunks[j],
                                       std::span(data).subspan(proof.leaf_indices[j] * kChunkLen, kChunkLen)));
      EXPECT_EQ(proof.root, blake3_digest(tree.data(), key));
      EXPECT_EQ(recompute_root(proof, key), proof.root) << leaves << " leaves, round " << round;
    }
  }
}

TEST(MultileafProof, BrokenPreconditionsEndTheThreadWithTheirMessage) {
  const MerkleTree tree(random_bytes(3 * kChunkLen, 17), test_key());
  // Returns the text of the thrown logic_error, or "no fault" when the call returns.
  const auto message_of = [&](std::vector<uint64_t> indices) -> std::string {
    try {
      tree.get_multileaf_proof(indices);
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no fault";
  };
  EXPECT_EQ(message_of({}), "leaf_indices must be non-empty");
  // With 3 leaves the highest index is 2, so 3 is refused.
  EXPECT_EQ(message_of({0, 3}), "leaf index out of bounds");
  EXPECT_EQ(message_of({1, 2}), "no fault");
  const MerkleTree empty(std::vector<uint8_t>{}, test_key());
  // An empty tree has no leaf to open, and a row length of zero is refused.
  EXPECT_THROW(empty.get_multileaf_proof(std::vector<uint64_t>{0}), std::logic_error);
  EXPECT_THROW(MerkleTree::compute_leaf_indices_from_rows(std::vector<uint64_t>{1}, 0), std::logic_error);
}

}  // namespace
}  // namespace norvel_blake3
