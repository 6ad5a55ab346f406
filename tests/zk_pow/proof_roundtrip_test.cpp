// A tile's proof built from real trees, encoded, then checked from its bytes
// alone the way the pool does: the opened chunks hold the tile's rows and the
// siblings lead back to the roots.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "api/proof.hpp"
#include "hasher.hpp"
#include "le_bytes.hpp"
#include "merkle.hpp"

using norvel_blake3::Hash32;

namespace {

// Fields follow the order of the byte form of one matrix proof.
struct DecodedMatrixProof {
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint64_t> indices;
  uint64_t num_leaves = 0;
  Hash32 root{};
  std::vector<Hash32> siblings;
  std::vector<uint64_t> rows;
};

// Holds a reference, so the byte vector must outlive the Reader.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  uint64_t u64() {
    EXPECT_LE(pos_ + 8, b_.size());
    uint64_t v = zk_pow::get_le(&b_[pos_], 8);
    pos_ += 8;
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    EXPECT_LE(pos_ + n, b_.size());
    std::vector<uint8_t> v(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return v;
  }
  Hash32 hash() {
    auto v = bytes(32);
    Hash32 h;
    std::copy(v.begin(), v.end(), h.begin());
    return h;
  }
  DecodedMatrixProof matrix_proof() {
    DecodedMatrixProof p;
    // A chunk count, then each chunk behind its own 8-byte length.
    for (uint64_t c = u64(); c > 0; --c) p.chunks.push_back(bytes(u64()));
    for (uint64_t i = u64(); i > 0; --i) p.indices.push_back(u64());
    p.num_leaves = u64();
    p.root = hash();
    for (uint64_t s = u64(); s > 0; --s) p.siblings.push_back(hash());
    for (uint64_t r = u64(); r > 0; --r) p.rows.push_back(u64());
    return p;
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// Walks the levels from the opened leaves, taking siblings in order.
Hash32 recompute_root(const DecodedMatrixProof& p, const Hash32& key) {
  // With a single leaf the root is the keyed digest of that one chunk.
  if (p.num_leaves == 1) return norvel_blake3::blake3_digest(p.chunks.at(0), key);
  const norvel_blake3::Blake3Hasher hasher(key);
  std::map<uint64_t, Hash32> known;
  for (size_t i = 0; i < p.indices.size(); ++i)
    known[p.indices[i]] = hasher.chunk_cv(p.chunks[i], p.indices[i]);
  size_t next_sibling = 0;
  auto sibling = [&] { return p.siblings.at(next_sibling++); };
  // g is the node count of the current level and halves rounding up. For 80 leaves: 80, 40, 20,
  // 10, 5, 3, 2, 1.
  for (uint64_t g = p.num_leaves; g > 1; g = (g + 1) / 2) {
    auto join = [&](const Hash32& l, const Hash32& r) {
      // Only the last join, from two nodes, uses merge_root; lower levels use parent_cv.
      return g == 2 ? hasher.merge_root(l, r) : hasher.parent_cv(l, r);
    };
    std::map<uint64_t, Hash32> up;
    for (const auto& [i, h] : known) {
      // The map visits indices in ascending order, so siblings must appear in the proof in that
      // order, level by level.
      if (i % 2 == 1) {
        // An odd node whose left neighbour is unknown takes the next sibling as its left.
        if (!known.count(i - 1)) up[i / 2] = join(sibling(), h);
      } else if (known.count(i + 1)) {
        up[i / 2] = join(h, known.at(i + 1));
      } else if (i + 1 >= g) {
        up[i / 2] = h;  // odd last node, carried up
      } else {
        up[i / 2] = join(h, sibling());
      }
    }
    known = std::move(up);
  }
  // Every sibling in the proof must be used exactly once.
  EXPECT_EQ(next_sibling, p.siblings.size());
  return known.begin()->second;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(PlainProofRoundTrip, TileOpeningVerifiesFromItsBytes) {
  // A is 40·2048 bytes, 80 chunks of 1024 bytes. The level of 5 nodes leaves its last node
  // unpaired.
  const uint64_t m = 40, n = 256, k = 2048;  // A: 80 chunks, odd nodes on the way up
  Hash32 key;
  key.fill(0x5c);
  const auto a = random_bytes(m * k, 1);
  const auto b = random_bytes(n * k, 2);
  const norvel_blake3::MerkleTree tree_a(a, key), tree_b(b, key);

  // Each 2048-byte row spans two chunks: row 35 is chunks 70..71 and row 27 is chunks 54..55.
  const std::vector<uint64_t> a_rows = {35, 27};  // caller's order is kept
  std::vector<uint64_t> b_rows;
  for (uint64_t j = 0; j < 32; ++j) {
    // 64 rows of two chunks each, which gives the 128 indices checked below.
    b_rows.push_back(2 + 8 * j);
    b_rows.push_back(3 + 8 * j);
  }
  auto open = [&](const norvel_blake3::MerkleTree& t, const std::vector<uint64_t>& rows) {
    zk_pow::MatrixMerkleProof mp;
    // The rows become leaf indices, then one multi-leaf proof covers all of them.
    mp.proof = t.get_multileaf_proof(norvel_blake3::MerkleTree::compute_leaf_indices_from_rows(rows, k));
    mp.rows = rows;
    return mp;
  };
  zk_pow::PlainProof proof{m, n, k, 128, open(tree_a, a_rows), open(tree_b, b_rows)};
  const auto bytes = proof.to_bytes();

  Reader r(bytes);
  EXPECT_EQ(r.u64(), m);
  EXPECT_EQ(r.u64(), n);
  EXPECT_EQ(r.u64(), k);
  EXPECT_EQ(r.u64(), 128u);
  const auto pa = r.matrix_proof();
  const auto pb = r.matrix_proof();
  EXPECT_TRUE(r.at_end());

  struct Side {
    const DecodedMatrixProof& p;
    const std::vector<uint8_t>& data;
    const std::vector<uint64_t>& rows;
  };
  for (const Side& s : {Side{pa, a, a_rows}, Side{pb, b, b_rows}}) {
    EXPECT_EQ(s.p.rows, s.rows);
    EXPECT_EQ(s.p.num_leaves, s.data.size() / 1024);
    // The tree's root equals the keyed digest of the whole matrix.
    EXPECT_EQ(s.p.root, norvel_blake3::blake3_digest(s.data, key));
    EXPECT_EQ(recompute_root(s.p, key), s.p.root);
    // Every opened row is inside the opened chunks, byte for byte.
    for (uint64_t row : s.rows) {
      // Row `row` spans chunks row·k/1024 up to but not including (row+1)·k/1024.
      for (uint64_t c = row * k / 1024; c < (row + 1) * k / 1024; ++c) {
        auto it = std::find(s.p.indices.begin(), s.p.indices.end(), c);
        ASSERT_NE(it, s.p.indices.end()) << row;
        const auto& chunk = s.p.chunks[it - s.p.indices.begin()];
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), s.data.begin() + c * 1024));
      }
    }
  }
  // The indices come out sorted even though row 35 was listed before row 27.
  EXPECT_EQ(pa.indices, (std::vector<uint64_t>{54, 55, 70, 71}));
  EXPECT_EQ(pb.indices.size(), 128u);
}

}  // namespace
