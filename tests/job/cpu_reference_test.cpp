/*
 * Tests the CPU reference path of the proof search against naive recomputations: xored_cpu's
 * per-slice XOR words, best_cpu_tile_and_bound's lowest tile hash, search_cpu's first tile at or
 * below the target, and gen_witness's draws, commitments, noise and profile output. Helpers build
 * witnesses holding only noised matrices from fixed seeds. They recompute each tile's slice sums
 * from scratch, so the fast results can be compared word by word. The small layout's tiles are
 * walked in row-major order, 8 row tiles by 4 column tiles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>

#include "api/proof_utils.hpp"
#include "circuit/norvel_noise.hpp"
#include "digest.hpp"
#include "main/cpu_reference.hpp"
#include "padding.hpp"

using norvel::TileIndex;
using norvel::U256;
using norvel::Witness;
using norvel_blake3::Hash32;

namespace {

constexpr uint64_t kM = 16, kN = 256;  // 8 row tiles x 4 column tiles

// Built once on the first call and shared by every test; the dereference relies on Layout::create
// succeeding for this config and shape.
const norvel::Layout& small_layout() {
  static const norvel::Layout l = *norvel::Layout::create(norvel::build_config(2048), kM, kN);
  return l;
}

Hash32 key_of(uint8_t v) {
  Hash32 k;
  k.fill(v);
  return k;
}

// A witness with the given noised matrices; the plain ones are not read.
Witness noised_witness(std::vector<int8_t> a, std::vector<int8_t> b) {
  Witness w;
  w.a_noised = std::move(a);
  w.b_noised = std::move(b);
  // A fixed jackpot key keeps every tile hash reproducible, so the same witness always yields the
  // same best tile.
  w.jackpot_key = key_of(0x4a);
  return w;
}

std::vector<int8_t> random_entries(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int8_t> out(n);
  // gen() % 255 lies in 0..254, so entries span -127..127 and -128 never appears.
  for (auto& v : out) v = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
  return out;
}

Witness random_witness(uint64_t k, uint32_t seed) {
  // A holds kM rows of k entries and B holds kN rows; seed and seed + 1 give the two matrices
  // different streams.
  return noised_witness(random_entries(kM * k, seed), random_entries(kN * k, seed + 1));
}

// XOR of the tile's sums over the first `s * width` values of K, computed
// from scratch for every slice.
uint32_t naive_slice_xor(const Witness& w, const norvel::Layout& l, uint64_t k, uint64_t width,
                         uint64_t rt, uint64_t ct, uint64_t s) {
  uint32_t f = 0;
  for (uint64_t ro : l.row_offsets)
    for (uint64_t co : l.col_offsets) {
      // The global row and column are the tile's base plus an in-tile offset; both matrices are
      // row-major with k entries per row, so entry p of row r sits at r * k + p.
      const uint64_t r = l.row_bases[rt] + ro, c = l.col_bases[ct] + co;
      int64_t sum = 0;
      for (uint64_t p = 0; p < s * width; ++p) sum += w.a_noised[r * k + p] * w.b_noised[c * k + p];
      // Only the low 32 bits of each dot product enter the XOR.
      f ^= static_cast<uint32_t>(sum);
    }
  return f;
}

U256 naive_tile_hash(const Witness& w, const norvel::Layout& l, uint64_t k, uint64_t width,
                     uint64_t rt, uint64_t ct) {
  std::array<uint32_t, 16> state{};
  // Only whole slices count: for k = 200 and width 128 the loop runs once. Slice 17 reuses slot 0,
  // whose old value is rotated left by 13 before the XOR.
  for (uint64_t s = 1; s * width <= k; ++s) {
    uint32_t& word = state[(s - 1) % 16];
    word = std::rotl(word, 13) ^ naive_slice_xor(w, l, k, width, rt, ct, s);
  }
  // The 16-word state is hashed with the witness's jackpot key and read as a little-endian U256.
  return U256::from_le_bytes(zk_pow::compute_jackpot_hash(state, w.jackpot_key));
}

// Rank sets the slice width the search uses, as the rank-64 test checks against naive hashes built
// with width 64.
norvel::Job job_with_target(U256 target, uint16_t rank = 128) {
  norvel::Job job = norvel::dummy_job(2048);
  job.scaled_target = target;
  job.config.rank = rank;
  return job;
}

TEST(CpuTranscript, AllOnesTilesFoldToZeroAndTieOnTheFirstTile) {
  const uint64_t k = 128;
  // Every dot product over 128 ones is 128, and the test expects each tile's XOR of these equal
  // values to cancel to 0.
  const Witness w = noised_witness(std::vector<int8_t>(kM * k, 1), std::vector<int8_t>(kN * k, 1));
  const auto& l = small_layout();

  EXPECT_THAT(norvel::xored_cpu(w, l, k), ::testing::Each(0));
  // With k = 128 there is one slice, so there is one word for each of the 32 tiles.
  EXPECT_EQ(norvel::xored_cpu(w, l, k).size(), 32u);

  // An all-zero state is 64 zero bytes, so the expected hash is their keyed digest.
  const U256 zero_hash = U256::from_le_bytes(
      norvel_blake3::blake3_digest(std::array<uint8_t, 64>{}, w.jackpot_key));
  const auto best = norvel::best_cpu_tile_and_bound(w, l, k);
  EXPECT_EQ(best.tile, (TileIndex{0, 0}));  // every tile ties; the first stays
  EXPECT_EQ(best.hash, zero_hash);

  // A maximal target accepts the first tile. A target equal to its hash is still accepted, because
  // the bound is inclusive. A zero target lies below every hash, so no tile is found.
  EXPECT_EQ(norvel::search_cpu(w, job_with_target(U256::max()), l, k), (TileIndex{0, 0}));
  EXPECT_EQ(norvel::search_cpu(w, job_with_target(zero_hash), l, k), (TileIndex{0, 0}));
  EXPECT_EQ(norvel::search_cpu(w, job_with_target(U256(0)), l, k), std::nullopt);
}

// K = 2176 is 17 slices: the 17th folds into word 0 over the rotated first.
TEST(CpuTranscript, SeventeenSlicesWrapIntoWordZero) {
  const uint64_t k = 2176;
  const Witness w = random_witness(k, 7);
  const auto& l = small_layout();
  const auto words = norvel::xored_cpu(w, l, k);
  // The words are 17 slices, each holding 8 x 4 tiles.
  ASSERT_EQ(words.size(), 17u * 8 * 4);

  std::vector<U256> hashes;
  for (uint64_t rt = 0; rt < 8; ++rt)
    for (uint64_t ct = 0; ct < 4; ++ct) {
      std::array<uint32_t, 16> f{};
      for (uint64_t s = 1; s <= 17; ++s) {
        const uint32_t want = naive_slice_xor(w, l, k, 128, rt, ct, s);
        // Words are slice-major, then row tile, then column tile: s = 2, rt = 1, ct = 2 gives (8 +
        // 1) * 4 + 2 = 38.
        ASSERT_EQ(static_cast<uint32_t>(words[((s - 1) * 8 + rt) * 4 + ct]), want)
            << rt << " " << ct << " " << s;
        if (s <= 16) f[s - 1] = want;
      }
      f[0] = std::rotl(f[0], 13) ^ naive_slice_xor(w, l, k, 128, rt, ct, 17);
      hashes.push_back(U256::from_le_bytes(zk_pow::compute_jackpot_hash(f, w.jackpot_key)));
    }

  // min_element keeps the first of equal minima, matching the tie rule, and index i maps back to
  // tile (i / 4, i % 4).
  const size_t argmin = std::min_element(hashes.begin(), hashes.end()) - hashes.begin();
  const auto best = norvel::best_cpu_tile_and_bound(w, l, k);
  EXPECT_EQ(best.tile, (TileIndex{argmin / 4, argmin % 4}));
  EXPECT_EQ(best.hash, hashes[argmin]);

  // search_cpu returns the first tile in row-major order at or below the target.
  const U256 target = hashes[20];
  // Tile 20 meets its own hash as target, so this scan always stops at or before index 20.
  size_t first = 0;
  while (hashes[first] > target) ++first;
  EXPECT_EQ(norvel::search_cpu(w, job_with_target(target), l, k),
            (TileIndex{first / 4, first % 4}));
}

TEST(CpuTranscript, ValuesPastTheLastWholeSliceNeverCount) {
  const uint64_t k = 200;  // one slice of 128, 72 values left over
  const auto& l = small_layout();
  Witness w = random_witness(k, 11);
  const auto words = norvel::xored_cpu(w, l, k);
  const auto best = norvel::best_cpu_tile_and_bound(w, l, k);
  ASSERT_EQ(words.size(), 32u);
  // Index 5 is slice 1, row tile 1, column tile 1: (0 * 8 + 1) * 4 + 1.
  EXPECT_EQ(static_cast<uint32_t>(words[5]), naive_slice_xor(w, l, k, 128, 1, 1, 1));

  Witness tail = w;
  // Only positions 128..199 are overwritten, past the single whole slice, so the words and best
  // hash must stay as they were.
  for (uint64_t r = 0; r < kM; ++r)
    for (uint64_t p = 128; p < k; ++p) tail.a_noised[r * k + p] = 63;
  for (uint64_t c = 0; c < kN; ++c) tail.b_noised[c * k + 128] = -64;
  EXPECT_EQ(norvel::xored_cpu(tail, l, k), words);
  EXPECT_EQ(norvel::best_cpu_tile_and_bound(tail, l, k).hash, best.hash);

  Witness head = w;
  // Position 127 is the last value of row 0's first slice, and the test expects this change to
  // alter at least one word.
  head.a_noised[127] = static_cast<int8_t>(head.a_noised[127] + 1);
  EXPECT_NE(norvel::xored_cpu(head, l, k), words);
}

TEST(CpuTranscript, ShortKHasNoSlicesAndAnEmptyWordList) {
  // With k = 100, no slice of 128 fits, so the state stays zero and the best hash equals the
  // zero-state digest.
  const uint64_t k = 100;
  const Witness w = random_witness(k, 3);
  EXPECT_TRUE(norvel::xored_cpu(w, small_layout(), k).empty());
  const U256 zero_hash = U256::from_le_bytes(
      norvel_blake3::blake3_digest(std::array<uint8_t, 64>{}, w.jackpot_key));
  EXPECT_EQ(norvel::best_cpu_tile_and_bound(w, small_layout(), k).hash, zero_hash);
}

TEST(SearchCpu, SlicesAreTheJobsRankWide) {
  const uint64_t k = 2176;  // 34 slices of 64: the slots wrap twice
  const Witness w = random_witness(k, 21);
  const auto& l = small_layout();
  std::vector<U256> hashes;
  for (uint64_t rt = 0; rt < 8; ++rt)
    for (uint64_t ct = 0; ct < 4; ++ct) hashes.push_back(naive_tile_hash(w, l, k, 64, rt, ct));
  // Using the lowest hash as target means only tiles equal to it qualify, so the expected tile is
  // the first one found by std::find.
  const U256 target = *std::min_element(hashes.begin(), hashes.end());
  const size_t first = std::find(hashes.begin(), hashes.end(), target) - hashes.begin();
  EXPECT_EQ(norvel::search_cpu(w, job_with_target(target, 64), l, k),
            (TileIndex{first / 4, first % 4}));
}

TEST(SearchCpu, BrokenInputsEndTheThread) {
  const auto& l = small_layout();
  const Witness w = random_witness(128, 1);
  // A rank of 0 and a default Witness with no noised matrices are each expected to throw
  // std::logic_error.
  EXPECT_THROW(norvel::search_cpu(w, job_with_target(U256::max(), 0), l, 128), std::logic_error);
  const Witness plain_only;
  EXPECT_THROW(norvel::best_cpu_tile_and_bound(plain_only, l, 128), std::logic_error);
  EXPECT_THROW(norvel::xored_cpu(w, l, 256), std::logic_error);  // layout/shape mismatch
}

// A byte source that counts 0, 1, 2, ... and wraps.
norvel::RandomBytes counting_source() {
  // The counter is held in a shared_ptr, so every copy of the callable advances one shared count.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

Hash32 hash_cat(const Hash32& a, const Hash32& b) {
  std::vector<uint8_t> m(a.begin(), a.end());
  m.insert(m.end(), b.begin(), b.end());
  return norvel_blake3::blake3_digest(m);
}

TEST(GenWitness, DrawsAThenBAndDerivesTheSeedsFromTheCommitments) {
  const uint64_t m = 8, n = 1024, k = 125;  // A is 1000 bytes, B exactly 125 chunks
  const norvel::Job job = norvel::dummy_job(k);
  const Witness w = norvel::gen_witness(counting_source(), m, n, k, job, false);
  ASSERT_EQ(w.a_plain.size(), m * k);
  ASSERT_EQ(w.b_plain.size(), n * k);
  for (size_t i = 0; i < w.a_plain.size(); ++i)
    ASSERT_EQ(w.a_plain[i], static_cast<int8_t>((i % 256 & 0x7f) - 64)) << i;
  for (size_t j = 0; j < w.b_plain.size(); ++j)
    ASSERT_EQ(w.b_plain[j], static_cast<int8_t>(((m * k + j) % 256 & 0x7f) - 64)) << j;
  EXPECT_TRUE(w.a_noised.empty());
  EXPECT_TRUE(w.b_noised.empty());

  auto bytes = [](const std::vector<int8_t>& v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  std::vector<uint8_t> padded_a(bytes(w.a_plain).begin(), bytes(w.a_plain).end());
  // A's 1000 bytes are zero-padded to 1024 before commitment, and the check below confirms the
  // unpadded root gives a different key.
  padded_a.resize(1024, 0);
  const Hash32 root_a = norvel_blake3::blake3_digest(padded_a, job.job_key);
  const Hash32 root_b = norvel_blake3::blake3_digest(bytes(w.b_plain), job.job_key);
  // seed_b = H(job_key || root_b) and jackpot_key = H(seed_b || root_a), so A's commitment is
  // mixed in after B's.
  EXPECT_EQ(w.seed_b, hash_cat(job.job_key, root_b));
  EXPECT_EQ(w.jackpot_key, hash_cat(w.seed_b, root_a));
  EXPECT_NE(w.jackpot_key, hash_cat(w.seed_b, norvel_blake3::blake3_digest(bytes(w.a_plain),
                                                                          job.job_key)));
}

TEST(GenWitness, NoiseIsAddedToEveryRowOfBothMatrices) {
  const uint64_t m = 16, n = 256, k = 256;
  const norvel::Job job = norvel::dummy_job(k);
  const Witness w = norvel::gen_witness(counting_source(), m, n, k, job, true);
  // Both sources count from 0, so the plain draws, seeds and key agree, and noise is the only
  // difference.
  const Witness plain = norvel::gen_witness(counting_source(), m, n, k, job, false);
  EXPECT_EQ(w.a_plain, plain.a_plain);
  EXPECT_EQ(w.jackpot_key, plain.jackpot_key);
  EXPECT_EQ(w.seed_b, plain.seed_b);

  std::vector<uint64_t> rows(m), cols(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  // The expected noise covers every row and column, derived from seed_b and the jackpot key.
  const auto noise = zk_pow::compute_noise_for_indices(k, 128, {w.seed_b, w.jackpot_key}, rows, cols);
  ASSERT_EQ(w.a_noised.size(), m * k);
  ASSERT_EQ(w.b_noised.size(), n * k);
  for (size_t i = 0; i < m * k; ++i)
    ASSERT_EQ(w.a_noised[i], static_cast<int8_t>(w.a_plain[i] + noise.a_noise[i])) << i;
  for (size_t i = 0; i < n * k; ++i)
    ASSERT_EQ(w.b_noised[i], static_cast<int8_t>(w.b_plain[i] + noise.b_noise[i])) << i;
  EXPECT_NE(w.a_noised, w.a_plain);
  EXPECT_NE(w.b_noised, w.b_plain);

  // On the dummy job every tile wins, so the search stops at the first.
  const auto l = *norvel::Layout::create(job.config, m, n);
  EXPECT_EQ(norvel::search_cpu(w, job, l, k), (TileIndex{0, 0}));
}

std::vector<std::string> profile_lines(bool with_noise) {
  ::testing::internal::CaptureStderr();
  norvel::gen_witness(counting_source(), 16, 256, 128, norvel::dummy_job(128), with_noise);
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  // Each profile line must end with a newline, with nothing left over.
  EXPECT_EQ(start, out.size()) << "output ends inside a line";
  return lines;
}

TEST(GenWitness, ProfileLinesWhenGenProfileIsSet) {
  using ::testing::ElementsAre;
  using ::testing::MatchesRegex;
  auto line = [](const char* label) {
    // The label is left-aligned in 8 columns and the time fills at least three digit places before
    // two decimals, for example " 12.34 ms".
    return MatchesRegex(fmt::format("\\[gen\\]   {:<8} [ 0-9]{{2}}[0-9]\\.[0-9]{{2}} ms", label));
  };
  ASSERT_EQ(unsetenv("GEN_PROFILE"), 0);
  EXPECT_TRUE(profile_lines(true).empty());
  // Setting GEN_PROFILE, even to an empty value, enables the lines, so only its presence matters.
  ASSERT_EQ(setenv("GEN_PROFILE", "", 1), 0);
  EXPECT_THAT(profile_lines(true),
              ElementsAre(line("rand"), line("commit"), line("noise"), line("noised")));
  // Without noise only the rand and commit phases are timed.
  EXPECT_THAT(profile_lines(false), ElementsAre(line("rand"), line("commit")));
  unsetenv("GEN_PROFILE");
}

}  // namespace
