#include "api/proof_utils.hpp"

#include <algorithm>

#include "le_bytes.hpp"

namespace zk_pow {

using norvel::Error;
using norvel::Result;

namespace {

constexpr uint64_t kMaxPeriod = uint64_t{1} << 24;

Error length_error(size_t expected, size_t got) {
  return Error::fmt("Expected {} bytes, got {}", expected, got);
}

// Integer division that treats a zero divisor as giving 0, so that encoding a
// pattern with a zero period stays defined (such a pattern is never valid).
uint32_t div_or_zero(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

struct Level {
  uint32_t stride;
  uint32_t count;
};

}  // namespace

// ---- PeriodicPattern ------------------------------------------------------

Result<PeriodicPattern> PeriodicPattern::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kByteLen) return length_error(kByteLen, bytes.size());
  const uint64_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3], b4 = bytes[4],
                 b5 = bytes[5];
  const char* non_canonical = "Using non-canonical representation";
  const char* broken_stride = "A single stride must not be broken";
  const char* period_too_large = "Pattern must have period <= 2^24";

  bool level1_trivial;
  if (b1 == 0) {
    if (b0 != 0 || b3 != 0 || b2 != 0) return Error(non_canonical);
    level1_trivial = true;
  } else if (b3 == 0) {
    if (b2 != 0) return Error(non_canonical);
    level1_trivial = true;
  } else {
    if (b2 == 0) return Error(broken_stride);
    level1_trivial = false;
  }

  const uint64_t period0 = (b0 + 1) * (b1 + 1);
  if (period0 > kMaxPeriod / ((b2 + 1) * (b3 + 1))) return Error(period_too_large);
  const uint64_t stride1 = period0 * (b2 + 1);
  const uint64_t period1 = stride1 * (b3 + 1);

  if (b5 == 0) {
    if (b4 != 0) return Error(non_canonical);
  } else {
    if (level1_trivial) return Error(non_canonical);
    if (b4 == 0) return Error(broken_stride);
  }
  if (period1 > kMaxPeriod / ((b4 + 1) * (b5 + 1))) return Error(period_too_large);

  PeriodicPattern p;
  p.stride0 = static_cast<uint32_t>(b0 + 1);
  p.count0 = static_cast<uint32_t>(b1 + 1);
  p.stride1 = static_cast<uint32_t>(stride1);
  p.count1 = static_cast<uint32_t>(b3 + 1);
  p.stride2 = static_cast<uint32_t>(period1 * (b4 + 1));
  p.count2 = static_cast<uint32_t>(b5 + 1);
  return p;
}

std::array<uint8_t, PeriodicPattern::kByteLen> PeriodicPattern::to_bytes() const {
  const uint32_t period0 = stride0 * count0;
  const uint32_t period1 = stride1 * count1;
  return {static_cast<uint8_t>(stride0 - 1),
          static_cast<uint8_t>(count0 - 1),
          static_cast<uint8_t>(div_or_zero(stride1, period0) - 1),
          static_cast<uint8_t>(count1 - 1),
          static_cast<uint8_t>(div_or_zero(stride2, period1) - 1),
          static_cast<uint8_t>(count2 - 1)};
}

bool PeriodicPattern::is_valid() const {
  auto bytes = to_bytes();
  auto decoded = from_bytes(bytes);
  return decoded.ok() && *decoded == *this;
}

std::vector<uint32_t> PeriodicPattern::to_list() const {
  std::vector<uint32_t> level0;
  for (uint32_t i = 0; i < count0; ++i) level0.push_back(i * stride0);
  std::vector<uint32_t> level1;
  for (uint32_t j = 0; j < count1; ++j)
    for (uint32_t x : level0) level1.push_back(stride1 * j + x);
  std::vector<uint32_t> out;
  out.reserve(level1.size() * count2);
  for (uint32_t l = 0; l < count2; ++l)
    for (uint32_t y : level1) out.push_back(stride2 * l + y);
  return out;
}

Result<PeriodicPattern> PeriodicPattern::from_list(std::span<const uint32_t> x) {
  if (x.empty()) return Error("Pattern cannot be empty");
  for (size_t i = 0; i + 1 < x.size(); ++i)
    if (x[i] >= x[i + 1]) return Error("Pattern must be sorted and have no duplicates");
  if (x[0] != 0) return Error("Pattern must start at 0");

  // Peel levels from the outside in: the shortest leading block whose copies,
  // shifted by multiples of its successor's offset, rebuild the list.
  std::vector<Level> levels;  // outermost first
  size_t n = x.size();
  while (n > 1) {
    size_t period = 0;
    for (size_t l = 1; l < n && period == 0; ++l) {
      if (n % l != 0) continue;
      bool repeats = true;
      for (size_t i = 0; i + l < n && repeats; ++i)
        repeats = uint64_t{x[l + i]} == uint64_t{x[i]} + x[l];
      if (repeats) period = l;
    }
    if (period == 0) return Error("Pattern is not periodic");
    levels.push_back({x[period], static_cast<uint32_t>(n / period)});
    n = period;
  }
  if (levels.size() > 3) return Error("Pattern needs more than three levels");
  std::reverse(levels.begin(), levels.end());
  while (levels.size() < 3) {
    uint32_t stride = levels.empty() ? 1 : levels.back().stride * levels.back().count;
    levels.push_back({stride, 1});
  }

  PeriodicPattern p{levels[0].stride, levels[0].count, levels[1].stride,
                    levels[1].count,  levels[2].stride, levels[2].count};
  if (!p.is_valid()) return Error("Constructed pattern is not valid");
  return p;
}

std::vector<uint64_t> tile_bases(const PeriodicPattern& p, uint64_t len) {
  const uint32_t period0 = p.stride0 * p.count0;
  const uint32_t period1 = p.stride1 * p.count1;
  const uint32_t period2 = p.stride2 * p.count2;
  std::vector<uint64_t> bases;
  if (period0 == 0 || period1 == 0 || period2 == 0) return bases;
  for (uint64_t b = 0; b < len; ++b) {
    const uint32_t v = static_cast<uint32_t>(b);
    const uint32_t r2 = v % period2;
    if (r2 >= p.stride2) continue;
    const uint32_t r1 = r2 % period1;
    if (r1 >= p.stride1) continue;
    if (r1 % period0 < p.stride0) bases.push_back(b);
  }
  return bases;
}

// ---- MiningConfiguration and IncompleteBlockHeader -------------------------

std::array<uint8_t, MiningConfiguration::kByteLen> MiningConfiguration::to_bytes() const {
  std::array<uint8_t, kByteLen> out{};
  put_le(&out[0], k, 4);
  put_le(&out[4], rank, 2);
  auto rows = rows_pattern.to_bytes();
  auto cols = cols_pattern.to_bytes();
  std::copy(rows.begin(), rows.end(), &out[8]);
  std::copy(cols.begin(), cols.end(), &out[14]);
  std::copy(reserved.begin(), reserved.end(), &out[20]);
  return out;
}

Result<IncompleteBlockHeader> IncompleteBlockHeader::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kByteLen) return length_error(kByteLen, bytes.size());
  IncompleteBlockHeader h;
  h.version = static_cast<uint32_t>(get_le(&bytes[0], 4));
  std::reverse_copy(&bytes[4], &bytes[36], h.prev_block_hash.begin());
  std::reverse_copy(&bytes[36], &bytes[68], h.merkle_root.begin());
  h.time = static_cast<uint32_t>(get_le(&bytes[68], 4));
  h.bits = static_cast<uint32_t>(get_le(&bytes[72], 4));
  return h;
}

std::array<uint8_t, IncompleteBlockHeader::kByteLen> IncompleteBlockHeader::to_bytes() const {
  std::array<uint8_t, kByteLen> out{};
  put_le(&out[0], version, 4);
  std::reverse_copy(prev_block_hash.begin(), prev_block_hash.end(), &out[4]);
  std::reverse_copy(merkle_root.begin(), merkle_root.end(), &out[36]);
  put_le(&out[68], time, 4);
  put_le(&out[72], bits, 4);
  return out;
}

// ---- Proof byte form ------------------------------------------------------

namespace {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u64(uint64_t v) {
    put_le(out_.data() + pos_, v, 8);
    pos_ += 8;
  }
  void bytes(const uint8_t* data, size_t len) {
    std::copy(data, data + len, out_.data() + pos_);
    pos_ += len;
  }
  size_t pos() const { return pos_; }

 private:
  std::vector<uint8_t>& out_;
  size_t pos_ = 0;
};

void write_matrix_proof(ByteWriter& w, const MatrixMerkleProof& mp) {
  const auto& p = mp.proof;
  w.u64(p.leaf_chunks.size());
  for (const auto& chunk : p.leaf_chunks) {
    w.u64(chunk.size());
    w.bytes(chunk.data(), chunk.size());
  }
  w.u64(p.leaf_indices.size());
  for (uint64_t i : p.leaf_indices) w.u64(i);
  w.u64(p.num_leaves);
  w.bytes(p.root.data(), p.root.size());
  w.u64(p.siblings.size());
  for (const auto& s : p.siblings) w.bytes(s.data(), s.size());
  w.u64(mp.rows.size());
  for (uint64_t r : mp.rows) w.u64(r);
}

}  // namespace

size_t MatrixMerkleProof::encoded_len() const {
  // Four list counts, num_leaves and the root.
  constexpr size_t kFixed = 4 * 8 + 8 + 32;
  return kFixed + proof.leaf_chunks.size() * (8 + norvel_blake3::kChunkLen) +
         proof.leaf_indices.size() * 8 + proof.siblings.size() * 32 + rows.size() * 8;
}

std::vector<uint8_t> PlainProof::to_bytes() const {
  std::vector<uint8_t> out(4 * 8 + a_proof.encoded_len() + b_proof.encoded_len());
  ByteWriter w(out);
  w.u64(m);
  w.u64(n);
  w.u64(k);
  w.u64(rank);
  write_matrix_proof(w, a_proof);
  write_matrix_proof(w, b_proof);
  NORVEL_INVARIANT(w.pos() == out.size(), "proof byte length");
  return out;
}

// ---- Jackpot hash ---------------------------------------------------------

norvel_blake3::Hash32 compute_jackpot_hash(const std::array<uint32_t, 16>& words,
                                           const norvel_blake3::Hash32& key) {
  std::array<uint8_t, 64> message{};
  for (size_t i = 0; i < words.size(); ++i) put_le(&message[4 * i], words[i], 4);
  return norvel_blake3::blake3_digest(message, key);
}

}  // namespace zk_pow
