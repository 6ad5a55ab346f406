/*
 * Checks a mining share using only the serialized PlainProof and the job the pool handed out.
 * Reader decodes the byte form, which is little-endian 64-bit words, counts and raw bytes.
 * parse_plain_proof turns it back into a proof, and verify_share then checks the configuration,
 * the matrix shape and that the opened rows form exactly one tile. Next it checks both Merkle
 * openings under a key taken from the header and configuration. Finally it rebuilds the noised
 * rows from seeds tied to both roots, replays the tile's transcript and compares its hash with the
 * scaled target. The order matters, because opened_row relies on indices that check_matrix has
 * already validated.
 */
#include "share_verifier.hpp"

#include <algorithm>
#include <map>

#include "api/proof_utils.hpp"
#include "api/transcript.hpp"
#include "circuit/norvel_noise.hpp"
#include "hasher.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "merkle.hpp"
#include "base/base64.hpp"
#include "base/u256.hpp"

namespace norvel::testpool {

namespace {

using norvel_blake3::Hash32;
// Each Merkle leaf is one chunk of this many bytes of the row-major matrix.
constexpr uint64_t kChunk = norvel_blake3::kChunkLen;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool u64(uint64_t& v) {
    // Comparing against the bytes left, rather than pos_ + 8, cannot overflow because pos_ never
    // passes the span's size.
    if (b_.size() - pos_ < 8) return false;
    v = 0;
    // Bytes are read last to first, so the first byte is the least significant: 01 00 00 00 00 00
    // 00 00 gives 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b_[pos_ + static_cast<size_t>(i)];
    pos_ += 8;
    return true;
  }
  bool bytes(uint8_t* out, size_t n) {
    if (b_.size() - pos_ < n) return false;
    std::copy_n(b_.data() + pos_, n, out);
    pos_ += n;
    return true;
  }
  // A count whose items of `item_len` bytes each must still fit.
  bool count(uint64_t& n, uint64_t item_len) { return u64(n) && n <= (b_.size() - pos_) / item_len; }
  // parse_plain_proof uses this to refuse trailing bytes.
  bool done() const { return pos_ == b_.size(); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The order is: chunk count, then each chunk with its own length prefix; index count and indices;
// num_leaves and the 32-byte root; sibling count and siblings; row count and rows. Each count is
// checked against the bytes left before the resize, so an absurd count fails instead of
// allocating.
bool read_matrix_proof(Reader& r, zk_pow::MatrixMerkleProof& out) {
  uint64_t c = 0, i = 0, s = 0, rows = 0;
  if (!r.count(c, 8 + kChunk)) return false;
  out.proof.leaf_chunks.resize(c);
  for (auto& chunk : out.proof.leaf_chunks) {
    uint64_t len = 0;
    // Stored chunks are fixed arrays of kChunk bytes, so any other length prefix is refused.
    if (!r.u64(len) || len != kChunk || !r.bytes(chunk.data(), kChunk)) return false;
  }
  if (!r.count(i, 8)) return false;
  out.proof.leaf_indices.resize(i);
  for (auto& x : out.proof.leaf_indices)
    if (!r.u64(x)) return false;
  if (!r.u64(out.proof.num_leaves) || !r.bytes(out.proof.root.data(), 32)) return false;
  if (!r.count(s, 32)) return false;
  out.proof.siblings.resize(s);
  for (auto& h : out.proof.siblings)
    if (!r.bytes(h.data(), 32)) return false;
  if (!r.count(rows, 8)) return false;
  out.rows.resize(rows);
  for (auto& x : out.rows)
    if (!r.u64(x)) return false;
  return true;
}

// Unkeyed BLAKE3 of a followed by b; swapping the arguments gives a different hash.
Hash32 hash_pair(const Hash32& a, const Hash32& b) {
  uint8_t msg[64];
  std::copy(a.begin(), a.end(), msg);
  std::copy(b.begin(), b.end(), msg + 32);
  return norvel_blake3::blake3_digest(msg);
}

// Row `row` of a matrix with rows of k bytes, read from the opened chunks.
Result<std::vector<int8_t>> opened_row(const norvel_blake3::MerkleProof& p, uint64_t row, uint64_t k) {
  std::vector<int8_t> out(k);
  for (uint64_t b = 0; b < k; ++b) {
    // Byte b of row r sits at offset r*k + b of the matrix; for example, row 3 with k = 2048
    // starts at byte 6144. Its chunk is at / kChunk and its position within the chunk is at %
    // kChunk.
    uint64_t at = row * k + b;
    // The binary search needs ascending leaf_indices, which verify_merkle_opening has already
    // enforced by the time verify_share reads rows.
    auto it = std::lower_bound(p.leaf_indices.begin(), p.leaf_indices.end(), at / kChunk);
    if (it == p.leaf_indices.end() || *it != at / kChunk) return Error::fmt("row {} is not opened", row);
    out[b] = static_cast<int8_t>(p.leaf_chunks[static_cast<size_t>(it - p.leaf_indices.begin())][at % kChunk]);
  }
  return out;
}

// The opened rows must be exactly one tile of the layout, in offset order.
bool is_tile(const std::vector<uint64_t>& rows, const std::vector<uint64_t>& bases,
             const std::vector<uint64_t>& offsets) {
  // The rows[0] < offsets[0] test keeps the subtraction below from wrapping. For example, offsets
  // {0, 4} with bases {0, 8, 16} accept rows {8, 12} but refuse {8, 13}. The binary search assumes
  // bases are sorted.
  if (rows.size() != offsets.size() || rows.empty() || rows[0] < offsets[0]) return false;
  uint64_t base = rows[0] - offsets[0];
  if (!std::binary_search(bases.begin(), bases.end(), base)) return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] != base + offsets[i]) return false;
  return true;
}

// The prover cannot open more or fewer chunks than the listed rows need, because the indices must
// equal exactly those derived from the rows. The opening is then checked under the job key.
Result<void> check_matrix(const zk_pow::MatrixMerkleProof& mp, uint64_t rows_total, uint64_t k, const Hash32& key,
                          const char* side) {
  const auto& p = mp.proof;
  uint64_t bytes = rows_total * k;
  // Ceiling division: a byte count one past a multiple of kChunk needs one more leaf.
  if (p.num_leaves != (bytes + kChunk - 1) / kChunk) return Error::fmt("{}: wrong number of leaves", side);
  if (p.leaf_indices != norvel_blake3::MerkleTree::compute_leaf_indices_from_rows(mp.rows, k))
    return Error::fmt("{}: opened chunks do not match the rows", side);
  auto opened = verify_merkle_opening(p, key);
  if (!opened.ok()) return std::move(opened).error().context(fmt::format("{} opening", side));
  return {};
}

}  // namespace

// Fields are read in the order m, n, k, rank, then A's proof, then B's. Every short read or bad
// count yields the same first error.
Result<zk_pow::PlainProof> parse_plain_proof(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  zk_pow::PlainProof p;
  if (!r.u64(p.m) || !r.u64(p.n) || !r.u64(p.k) || !r.u64(p.rank) || !read_matrix_proof(r, p.a_proof) ||
      !read_matrix_proof(r, p.b_proof))
    return Error("proof bytes end early or hold a bad length");
  if (!r.done()) return Error("proof bytes go on past the proof");
  return p;
}

// Rebuilds the root level by level from the opened leaves, taking a sibling from the list, in
// order, whenever a needed node is not already known. The checks first ensure the indices are
// non-empty, strictly ascending and below num_leaves.
Result<void> verify_merkle_opening(const norvel_blake3::MerkleProof& p, const Hash32& key) {
  if (p.leaf_indices.empty() || p.leaf_chunks.size() != p.leaf_indices.size())
    return Error("no leaves, or chunks and indices differ in number");
  if (!std::is_sorted(p.leaf_indices.begin(), p.leaf_indices.end()) ||
      std::adjacent_find(p.leaf_indices.begin(), p.leaf_indices.end()) != p.leaf_indices.end())
    return Error("leaf indices are not strictly ascending");
  if (p.leaf_indices.back() >= p.num_leaves) return Error("leaf index out of bounds");
  norvel_blake3::Blake3Hasher hasher(key);
  // In a one-leaf tree the root is the keyed digest of that chunk itself, with no siblings.
  if (p.num_leaves == 1) {
    if (!p.siblings.empty()) return Error("siblings left over");
    if (norvel_blake3::blake3_digest(p.leaf_chunks[0], key) != p.root) return Error("root mismatch");
    return {};
  }
  std::map<uint64_t, Hash32> level;
  for (size_t i = 0; i < p.leaf_indices.size(); ++i)
    level[p.leaf_indices[i]] = hasher.chunk_cv(p.leaf_chunks[i], p.leaf_indices[i]);
  size_t next_sibling = 0;
  auto sibling = [&](Hash32& out) {
    if (next_sibling >= p.siblings.size()) return false;
    out = p.siblings[next_sibling++];
    return true;
  };
  // g is the node count of the current level, and an odd last node moves up unhashed. For example,
  // with 5 leaves the levels are 5, 3, 2, 1, and leaf 4 is carried up twice before merge_root
  // joins the last pair.
  uint64_t g = p.num_leaves;
  while (g > 1) {
    std::map<uint64_t, Hash32> up;
    for (auto it = level.begin(); it != level.end(); ++it) {
      uint64_t i = it->first;
      if (up.count(i / 2)) continue;  // already combined with its left neighbour
      Hash32 left, right;
      // An odd index whose left partner is known would already have produced a parent and been
      // skipped, so its left side must come from the siblings.
      if (i % 2 == 1) {
        right = it->second;
        if (!sibling(left)) return Error("too few siblings");
      } else if (i + 1 >= g) {
        up[i / 2] = it->second;  // an odd last node is carried up
        continue;
      } else {
        left = it->second;
        auto next = level.find(i + 1);
        if (next != level.end()) right = next->second;
        else if (!sibling(right)) return Error("too few siblings");
      }
      // Only the final pair is hashed with merge_root, so the top node is finalised differently
      // from inner parents.
      up[i / 2] = g == 2 ? hasher.merge_root(left, right) : hasher.parent_cv(left, right);
    }
    level = std::move(up);
    g = (g + 1) / 2;
  }
  // Every supplied sibling must be used; extras are refused.
  if (next_sibling != p.siblings.size()) return Error("siblings left over");
  // After the loop a single node remains, at index 0.
  if (level.begin()->second != p.root) return Error("root mismatch");
  return {};
}

Result<void> verify_share(std::string_view proof_base64, std::string_view header_base64, std::string_view target_text) {
  auto bytes = base64_decode(proof_base64);
  if (!bytes.ok()) return std::move(bytes).error().context("proof is not Base64");
  auto parsed = parse_plain_proof(*bytes);
  if (!parsed.ok()) return std::move(parsed).error();
  const zk_pow::PlainProof& proof = *parsed;

  // The job as this pool handed it out.
  const zk_pow::MiningConfiguration config = build_config(2048);
  if (proof.k != config.k || proof.rank != config.rank) return Error("proof is not for K = 2048 and rank 128");
  auto header = base64_decode(header_base64);
  if (!header.ok()) return std::move(header).error().context("job header");
  auto target = U256::from_decimal(target_text);
  if (!target.ok()) return std::move(target).error().context("job target");
  // The key is BLAKE3 of the header bytes followed by the configuration bytes, so openings made
  // for another header fail the root check.
  std::vector<uint8_t> key_msg(*header);
  auto config_bytes = config.to_bytes();
  key_msg.insert(key_msg.end(), config_bytes.begin(), config_bytes.end());
  const Hash32 job_key = norvel_blake3::blake3_digest(key_msg);
  // A product past 256 bits is above every hash.
  const U256 scaled = target->checked_mul(uint64_t{config.k} * config.rows_pattern.size() * config.cols_pattern.size())
                          .value_or(U256::max());

  // Sizes first, so that the layout below stays small and inside the proof.
  const uint64_t k = proof.k;
  // Caps on m and n come before Layout::create.
  if (proof.m == 0 || proof.n == 0 || proof.m > (uint64_t{1} << 20) || proof.n > (uint64_t{1} << 24))
    return Error("matrix shape out of range");
  auto layout = Layout::create(config, proof.m, proof.n);
  if (!layout.ok()) return std::move(layout).error().context("matrix shape");
  // The tile checks come before the openings, so only rows of one real tile are ever read.
  if (!is_tile(proof.a_proof.rows, layout->row_bases, layout->row_offsets))
    return Error("rows of A are not one row tile");
  if (!is_tile(proof.b_proof.rows, layout->col_bases, layout->col_offsets))
    return Error("rows of B are not one column tile");
  NORVEL_TRY_VOID(check_matrix(proof.a_proof, proof.m, k, job_key, "A"));
  NORVEL_TRY_VOID(check_matrix(proof.b_proof, proof.n, k, job_key, "B"));

  // Noise keys from the two roots, then the noised rows of the tile.
  const Hash32 x = hash_pair(job_key, proof.b_proof.proof.root);
  const Hash32 y = hash_pair(x, proof.a_proof.proof.root);
  // a_noise and b_noise hold k bytes per opened row, in the order of the rows lists, which the
  // lambda indexes as i*k + b.
  zk_pow::MMSlice noise = zk_pow::compute_noise_for_indices(k, static_cast<uint32_t>(proof.rank), {x, y},
                                                            proof.a_proof.rows, proof.b_proof.rows);
  auto noised_rows = [&](const zk_pow::MatrixMerkleProof& mp, const std::vector<int8_t>& rows_noise)
      -> Result<std::vector<std::vector<int8_t>>> {
    std::vector<std::vector<int8_t>> out;
    for (size_t i = 0; i < mp.rows.size(); ++i) {
      std::vector<int8_t> row = NORVEL_TRY(opened_row(mp.proof, mp.rows[i], k));
      for (uint64_t b = 0; b < k; ++b)
        row[b] = static_cast<int8_t>(static_cast<uint8_t>(row[b]) + static_cast<uint8_t>(rows_noise[i * k + b]));
      out.push_back(std::move(row));
    }
    return out;
  };
  auto a_rows = noised_rows(proof.a_proof, noise.a_noise);
  if (!a_rows.ok()) return std::move(a_rows).error();
  auto b_rows = noised_rows(proof.b_proof, noise.b_noise);
  if (!b_rows.ok()) return std::move(b_rows).error();

  // The tile's transcript: cumulative sums, folded after every slice.
  std::vector<int32_t> sums(a_rows->size() * b_rows->size(), 0);
  std::array<uint32_t, zk_pow::kTranscriptWords> state{};
  const uint64_t w = zk_pow::kTranscriptSliceWidth;
  // Only whole slices of width w are replayed; if k is not a multiple of w, the tail bytes never
  // enter the transcript.
  for (uint64_t s = 1; s * w <= k; ++s) {
    uint32_t f = 0;
    for (size_t i = 0; i < a_rows->size(); ++i)
      for (size_t j = 0; j < b_rows->size(); ++j) {
        // Products are accumulated as uint32_t so overflow wraps. f is the XOR of every cumulative
        // sum of the tile after this slice, and fold_slice mixes it in together with the slice
        // number s.
        uint32_t acc = static_cast<uint32_t>(sums[i * b_rows->size() + j]);
        for (uint64_t p = (s - 1) * w; p < s * w; ++p)
          acc += static_cast<uint32_t>(int32_t{(*a_rows)[i][p]} * int32_t{(*b_rows)[j][p]});
        sums[i * b_rows->size() + j] = static_cast<int32_t>(acc);
        f ^= acc;
      }
    zk_pow::fold_slice(state.data(), s, f);
  }
  // The hash is read as a little-endian number, and a hash equal to the scaled target still passes
  // because only a greater value fails.
  const Hash32 hash = zk_pow::compute_jackpot_hash(state, y);
  if (U256::from_le_bytes(hash) > scaled) return Error("tile hash above the target");
  return {};
}

}  // namespace norvel::testpool
