/*
 * Checks the fixed byte forms of the proof records: the 52-byte MiningConfiguration, the 76-byte
 * IncompleteBlockHeader with its field split, the length of an encoded MatrixMerkleProof, and the
 * PlainProof layout. Expected bytes are either written out in full or read back field by field as
 * little-endian values.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "api/proof.hpp"
#include "le_bytes.hpp"

using zk_pow::IncompleteBlockHeader;
using zk_pow::MatrixMerkleProof;
using zk_pow::MiningConfiguration;
using zk_pow::PlainProof;

namespace {

std::vector<uint8_t> counting_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> out(n);
  // The bytes are start, start+1, …, wrapping past 255.
  std::iota(out.begin(), out.end(), start);
  return out;
}

TEST(MiningConfiguration, FiftyTwoByteForm) {
  MiningConfiguration c;
  c.k = 2048;
  c.rank = 128;
  c.rows_pattern = {8, 2, 16, 1, 16, 1};
  c.cols_pattern = {1, 2, 8, 32, 256, 1};
  // k takes 4 bytes and rank takes 2, then 2 zero bytes. The two six-byte pattern forms follow,
  // and the 32 reserved bytes stay zero.
  std::array<uint8_t, 52> expected{0x00, 0x08, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
                                   0x07, 0x01, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x01, 0x03, 0x1f, 0x00, 0x00};
  EXPECT_EQ(c.to_bytes(), expected);

  // Wide values land in their own little-endian fields; reserved is copied.
  c.k = 0x01020304;
  c.rank = 0xa0b0;
  c.reserved[0] = 0x11;
  c.reserved[31] = 0x22;
  auto bytes = c.to_bytes();
  EXPECT_EQ(zk_pow::get_le(&bytes[0], 4), 0x01020304u);
  EXPECT_EQ(zk_pow::get_le(&bytes[4], 2), 0xa0b0u);
  EXPECT_EQ(zk_pow::get_le(&bytes[6], 2), 0u);
  // Reserved bytes occupy 20..51: reserved[0] is byte 20 and reserved[31] is byte 51.
  EXPECT_EQ(bytes[20], 0x11);
  EXPECT_EQ(bytes[51], 0x22);
}

TEST(IncompleteBlockHeader, FieldsAndByteReversedHashes) {
  const auto wire = counting_bytes(76);
  auto h = IncompleteBlockHeader::from_bytes(wire);
  ASSERT_TRUE(h.ok()) << h.error().chain();
  // version is wire bytes 0..3 read little-endian.
  EXPECT_EQ(h->version, 0x03020100u);
  // Both hashes hold their wire bytes reversed: prev_block_hash is wire bytes 4..35 and
  // merkle_root is 36..67.
  EXPECT_EQ(h->prev_block_hash[0], 35);  // wire byte 4 + 31
  EXPECT_EQ(h->prev_block_hash[31], 4);
  EXPECT_EQ(h->merkle_root[0], 67);
  EXPECT_EQ(h->merkle_root[31], 36);
  // time is wire bytes 68..71 and bits is 72..75.
  EXPECT_EQ(h->time, 0x47464544u);
  EXPECT_EQ(h->bits, 0x4b4a4948u);
  auto back = h->to_bytes();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), wire.begin(), wire.end()));
}

TEST(IncompleteBlockHeader, RoundTripOfArbitraryBytes) {
  for (uint8_t start : {0, 77, 200}) {
    std::vector<uint8_t> wire(76);
    // Multiplying by 37 varies every byte so that no field can hide a swapped position.
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(start + i * 37);
    auto h = IncompleteBlockHeader::from_bytes(wire);
    ASSERT_TRUE(h.ok());
    auto back = h->to_bytes();
    EXPECT_TRUE(std::equal(back.begin(), back.end(), wire.begin(), wire.end()));
  }
}

TEST(IncompleteBlockHeader, RefusesOtherLengths) {
  for (size_t len : {0, 75, 77}) {
    auto h = IncompleteBlockHeader::from_bytes(counting_bytes(len));
    ASSERT_FALSE(h.ok());
    // The message reports the length that was actually given.
    EXPECT_EQ(h.error().message(), fmt::format("Expected 76 bytes, got {}", len));
  }
}

MatrixMerkleProof matrix_proof(size_t chunks, size_t siblings, std::vector<uint64_t> rows,
                               uint8_t tag) {
  MatrixMerkleProof mp;
  for (size_t i = 0; i < chunks; ++i) {
    norvel_blake3::Chunk c{};
    c.fill(static_cast<uint8_t>(tag + i));
    mp.proof.leaf_chunks.push_back(c);
    // Indices 1, 11, 21, …; num_leaves has distinct bytes so byte order shows.
    mp.proof.leaf_indices.push_back(10 * i + 1);
  }
  mp.proof.num_leaves = 0x0102030405060708ull;
  mp.proof.root.fill(tag);
  for (size_t i = 0; i < siblings; ++i) {
    norvel_blake3::Hash32 s;
    s.fill(static_cast<uint8_t>(0x80 + i));
    mp.proof.siblings.push_back(s);
  }
  mp.rows = std::move(rows);
  return mp;
}

TEST(MatrixMerkleProof, EncodedLength) {
  // 72 bytes are the fixed fields: four counts, num_leaves and the 32-byte root. Adding 4·(8+1024)
  // for chunks, 4·8 for indices, 30·32 for siblings and 2·8 for rows gives 5208.
  EXPECT_EQ(matrix_proof(4, 30, {7, 15}, 0).encoded_len(), 5208u);
  EXPECT_EQ(matrix_proof(0, 0, {}, 0).encoded_len(), 72u);
}

TEST(PlainProof, LeadingFieldsForTheLargeShape) {
  PlainProof p;
  p.m = 16384;
  p.n = 65536;
  p.k = 2048;
  p.rank = 128;
  p.a_proof = matrix_proof(1, 0, {0}, 1);
  p.b_proof = matrix_proof(1, 0, {0}, 2);
  auto bytes = p.to_bytes();
  // m, n, k and rank as 8-byte little-endian values: 16384 is 00 40, 65536 is 00 00 01, 2048 is 00
  // 08 and 128 is 80.
  const std::vector<uint8_t> head = {0x00, 0x40, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0,
                                     0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
}

// Reads the form back field by field: every count, length prefix and value
// sits where it belongs, and the two matrix proofs follow each other.
TEST(PlainProof, ByteFormFieldByField) {
  PlainProof p;
  p.m = 32;
  p.n = 512;
  p.k = 2048;
  p.rank = 128;
  p.a_proof = matrix_proof(2, 3, {9, 1}, 0x10);
  p.b_proof = matrix_proof(1, 1, {4, 5, 6}, 0x40);
  const auto bytes = p.to_bytes();
  // 32 bytes are the four leading u64 fields.
  ASSERT_EQ(bytes.size(), 32 + p.a_proof.encoded_len() + p.b_proof.encoded_len());

  size_t pos = 0;
  auto u64 = [&] {
    uint64_t v = zk_pow::get_le(&bytes[pos], 8);
    pos += 8;
    return v;
  };
  auto block = [&](size_t len) {
    std::vector<uint8_t> v(bytes.begin() + pos, bytes.begin() + pos + len);
    pos += len;
    return v;
  };
  EXPECT_EQ(u64(), 32u);
  EXPECT_EQ(u64(), 512u);
  EXPECT_EQ(u64(), 2048u);
  EXPECT_EQ(u64(), 128u);
  for (const MatrixMerkleProof* mp : {&p.a_proof, &p.b_proof}) {
    const auto& proof = mp->proof;
    ASSERT_EQ(u64(), proof.leaf_chunks.size());
    for (const auto& chunk : proof.leaf_chunks) {
      // Each chunk carries its own length prefix of 1024.
      EXPECT_EQ(u64(), 1024u);
      auto got = block(1024);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), chunk.begin()));
    }
    ASSERT_EQ(u64(), proof.leaf_indices.size());
    for (uint64_t i : proof.leaf_indices) EXPECT_EQ(u64(), i);
    EXPECT_EQ(u64(), proof.num_leaves);
    auto root = block(32);
    EXPECT_TRUE(std::equal(root.begin(), root.end(), proof.root.begin()));
    ASSERT_EQ(u64(), proof.siblings.size());
    for (const auto& s : proof.siblings) {
      auto got = block(32);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), s.begin()));
    }
    ASSERT_EQ(u64(), mp->rows.size());
    for (uint64_t r : mp->rows) EXPECT_EQ(u64(), r);
  }
  EXPECT_EQ(pos, bytes.size());
}

}  // namespace
