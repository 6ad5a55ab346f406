/*
 * Checks MerkleTree, built over a borrowed span and over a vector it takes: its root against the
 * keyed BLAKE3 digest, the leaf count, key and kept data, and the shape of its levels. Level 0
 * holds chunk chaining values, each higher level pairs neighbours with parent merges and carries
 * an odd last node, and the top pair uses the root merge. An empty input gives one empty level and
 * no root.
 */
#include "merkle.hpp"

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hasher.hpp"
#include "test_bytes.hpp"

namespace norvel_blake3 {
namespace {

using testing::random_bytes;
using testing::test_key;

std::string hex(const Hash32& h) {
  std::string out;
  for (uint8_t b : h) out += fmt::format("{:02x}", b);
  return out;
}

// Both ways of building: over a copy, and over data handed over.
std::vector<MerkleTree> build_both(const std::vector<uint8_t>& data, const Hash32& key) {
  // Tests loop over both trees, so every check covers both constructors.
  std::vector<MerkleTree> trees;
  trees.emplace_back(std::span<const uint8_t>(data), key);
  trees.emplace_back(std::vector<uint8_t>(data), key);
  return trees;
}

TEST(MerkleTree, RootsEqualOfficialKeyedHashes) {
  std::ifstream in(std::string(NORVEL_TESTDATA_DIR) + "/blake3/test_vectors.json");
  ASSERT_TRUE(in) << "missing test vectors";
  const auto doc = nlohmann::json::parse(in);
  const std::string key_text = doc["key"];
  Hash32 key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  size_t checked = 0;
  for (const auto& c : doc["cases"]) {
    const size_t len = c["input_len"];
    // Lengths off a chunk boundary check the short last chunk as well.
    if (len == 0) continue;
    std::vector<uint8_t> input(len);
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
    for (const auto& tree : build_both(input, key)) {
      ASSERT_TRUE(tree.root().has_value()) << len;
      EXPECT_EQ(hex(*tree.root()), std::string(c["keyed_hash"]).substr(0, 64)) << len;
    }
    // Only whole-chunk lengths count toward the minimum below; zero was skipped above because an
    // empty tree has no root.
    if (len % kChunkLen == 0) ++checked;
  }
  EXPECT_GE(checked, 11u);  // 1024 up to 102400 bytes
}

TEST(MerkleTree, RootEqualsKeyedDigestAndKeepsData) {
  const Hash32 key = test_key(11);
  // Counts from 1 to 8 give both even and odd levels, and 65536 chunks make a deep tree over 64
  // MiB.
  for (size_t chunks : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 1000u, 65536u}) {
    const auto data = random_bytes(chunks * kChunkLen, chunks);
    for (const auto& tree : build_both(data, key)) {
      ASSERT_TRUE(tree.root().has_value());
      EXPECT_EQ(*tree.root(), blake3_digest(data, key)) << chunks;
      EXPECT_EQ(tree.num_leaves(), chunks);
      EXPECT_EQ(tree.key(), key);
      EXPECT_TRUE(std::ranges::equal(tree.data(), data)) << chunks;
    }
  }
}

TEST(MerkleTree, SingleChunkIsOneLevelHoldingTheKeyedHash) {
  const Hash32 key = test_key();
  for (size_t len : {1u, 1000u, 1024u}) {
    const auto data = random_bytes(len, len);
    const MerkleTree tree(data, key);
    // A single chunk is both leaf and root, so its one level holds the root-flagged digest rather
    // than a chaining value; 1000 bytes checks a short chunk.
    ASSERT_EQ(tree.layers().size(), 1u);
    EXPECT_EQ(tree.layers()[0], Level{blake3_digest(data, key)});
    EXPECT_EQ(tree.num_leaves(), 1u);
  }
}

TEST(MerkleTree, LevelsPairNeighboursAndCarryTheOddNode) {
  const Hash32 key = test_key();
  const Blake3Hasher h(key);
  const auto data = random_bytes(5 * kChunkLen, 9);
  Level c;
  for (size_t i = 0; i < 5; ++i) c.push_back(h.chunk_cv(std::span(data).subspan(i * kChunkLen, kChunkLen), i));
  const auto prefix = [&](size_t chunks) { return std::span<const uint8_t>(data).first(chunks * kChunkLen); };

  using Levels = std::vector<Level>;
  // With two chunks the only merge is the root merge, so no parent_cv appears.
  EXPECT_EQ(MerkleTree(prefix(2), key).layers(), (Levels{{c[0], c[1]}, {h.merge_root(c[0], c[1])}}));

  const Hash32 p01 = h.parent_cv(c[0], c[1]);
  // Three chunks: c[2] has no partner at level 0 and is carried unchanged into level 1, then joins
  // p01 in the root merge.
  EXPECT_EQ(MerkleTree(prefix(3), key).layers(), (Levels{{c[0], c[1], c[2]}, {p01, c[2]}, {h.merge_root(p01, c[2])}}));

  const Hash32 p23 = h.parent_cv(c[2], c[3]);
  const Hash32 p0123 = h.parent_cv(p01, p23);
  EXPECT_EQ(MerkleTree(prefix(5), key).layers(),
            (Levels{c, {p01, p23, c[4]}, {p0123, c[4]}, {h.merge_root(p0123, c[4])}}));
}

TEST(MerkleTree, LevelSizesHalveRoundingUpDownToTwoThenTheRoot) {
  const auto data = random_bytes(41 * kChunkLen, 4);
  // For every count from 2 to 41 each level is half the one below, rounded up, until two nodes
  // meet in the root merge; for example 41, 21, 11, 6, 3, 2, 1.
  for (size_t chunks = 2; chunks <= 41; ++chunks) {
    const MerkleTree tree(std::span<const uint8_t>(data).first(chunks * kChunkLen), test_key());
    const auto& layers = tree.layers();
    ASSERT_EQ(layers[0].size(), chunks);
    for (size_t l = 1; l + 1 < layers.size(); ++l)
      EXPECT_EQ(layers[l].size(), (layers[l - 1].size() + 1) / 2) << chunks;
    EXPECT_EQ(layers[layers.size() - 2].size(), 2u) << chunks;
    EXPECT_EQ(layers.back().size(), 1u) << chunks;
  }
}

TEST(MerkleTree, EmptyDataHasOneEmptyLevelAndNoRoot) {
  for (const auto& tree : build_both({}, test_key())) {
    ASSERT_EQ(tree.layers().size(), 1u);
    EXPECT_TRUE(tree.layers()[0].empty());
    EXPECT_FALSE(tree.root().has_value());
    EXPECT_EQ(tree.num_leaves(), 0u);
    EXPECT_TRUE(tree.data().empty());
  }
}

}  // namespace
}  // namespace norvel_blake3
