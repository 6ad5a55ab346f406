/*
 * Checks Blake3Hasher's pieces against the library's keyed digest: key loading, chunk chaining
 * values with their counters, parent and root merges, batch chunk hashing with a copy of the
 * input, and halving a level of nodes. Each test rebuilds the expected value from smaller
 * operations, so a fault shows in the step that differs.
 */
#include "hasher.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace norvel_blake3 {
namespace {

using testing::random_bytes;
using testing::test_key;

TEST(Blake3Hasher, KeyWordsAreLittleEndianAndModeIsKeyed) {
  Hash32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Blake3Hasher h(key);
  EXPECT_EQ(h.key, key);
  // Bytes 0 to 3 load as one little-endian word, 0x03020100; the flags value 16 is the keyed-hash
  // mode flag.
  EXPECT_EQ(h.key_words[0], 0x03020100u);
  EXPECT_EQ(h.key_words[7], 0x1f1e1d1cu);
  EXPECT_EQ(h.flags, 16);
}

// The subtree operations, composed as the BLAKE3 tree does, must give the
// library's own keyed hash of the whole input.
TEST(Blake3Hasher, SubtreeOperationsComposeToTheKeyedHash) {
  const Hash32 key = test_key();
  const Blake3Hasher h(key);
  const auto data = random_bytes(3 * kChunkLen, 1);
  const std::span<const uint8_t> all(data);
  const Hash32 c0 = h.chunk_cv(all.subspan(0, kChunkLen), 0);
  const Hash32 c1 = h.chunk_cv(all.subspan(kChunkLen, kChunkLen), 1);
  const Hash32 c2 = h.chunk_cv(all.subspan(2 * kChunkLen), 2);

  EXPECT_EQ(h.merge_root(c0, c1), blake3_digest(all.first(2 * kChunkLen), key));
  EXPECT_EQ(h.merge_root(h.parent_cv(c0, c1), c2), blake3_digest(all, key));
  // A parent CV is not a root: the flags differ.
  EXPECT_NE(h.parent_cv(c0, c1), h.merge_root(c0, c1));
  // The counter is part of a chunk's CV.
  EXPECT_NE(h.chunk_cv(all.subspan(0, kChunkLen), 1), c0);
}

TEST(Blake3Hasher, HashChunksOf1536BytesEndsWithShortChunkAtCounterOne) {
  const Hash32 key = test_key();
  const Blake3Hasher h(key);
  const auto data = random_bytes(1536, 2);
  // 1536 bytes give a whole chunk at counter 0 and a 512-byte chunk at counter 1, and the root
  // merge of those two is the whole keyed digest.
  const auto cvs = h.hash_chunks(data);
  ASSERT_EQ(cvs.size(), 2u);
  EXPECT_EQ(cvs[0], h.chunk_cv(std::span(data).first(kChunkLen), 0));
  EXPECT_EQ(cvs[1], h.chunk_cv(std::span(data).subspan(kChunkLen, 512), 1));
  EXPECT_EQ(h.merge_root(cvs[0], cvs[1]), blake3_digest(data, key));
}

TEST(Blake3Hasher, HashChunksMatchesChunkCvAcrossGroupsAndTail) {
  const Blake3Hasher h(test_key(3));
  EXPECT_TRUE(h.hash_chunks({}).empty());
  // Two whole groups, a partial group and a short tail chunk.
  const size_t len = (2 * kChunksPerGroup + 5) * kChunkLen + 100;
  const auto data = random_bytes(len, 3);
  std::vector<uint8_t> copy(len);
  Level cvs(chunk_count(len));
  // hash_chunks_into also writes a copy of the input to the given buffer, which must equal the
  // data afterwards.
  h.hash_chunks_into(data, cvs, copy.data());
  EXPECT_EQ(copy, data);
  EXPECT_EQ(h.hash_chunks(data), cvs);
  for (size_t i = 0; i < cvs.size(); ++i) {
    const auto chunk = std::span(data).subspan(i * kChunkLen, std::min(kChunkLen, len - i * kChunkLen));
    ASSERT_EQ(cvs[i], h.chunk_cv(chunk, i)) << "chunk " << i;
  }
}

TEST(Blake3Hasher, CombineLayerPairsNeighboursAndCarriesTheOddNode) {
  const Blake3Hasher h(test_key(5));
  for (size_t n : {2u, 3u, 8u, 515u, 1024u}) {
    std::vector<Hash32> level(n);
    for (size_t i = 0; i < n; ++i) level[i] = blake3_digest(random_bytes(8, 100 + i));
    const auto next = h.combine_layer(level);
    // Each pair of neighbours becomes one parent; with an odd count the last node moves up
    // unchanged, so 515 nodes give 258.
    ASSERT_EQ(next.size(), (n + 1) / 2) << n;
    for (size_t i = 0; i + 1 < n; i += 2)
      ASSERT_EQ(next[i / 2], h.parent_cv(level[i], level[i + 1])) << n << " pair " << i;
    if (n % 2 == 1) {
      EXPECT_EQ(next.back(), level.back()) << n;
    }
  }
}

}  // namespace
}  // namespace norvel_blake3
