/*
 * Tests verify_share and parse_plain_proof with shares mined by the CPU reference. A Fixture sets
 * up a job from a fixed header and target, generates a seeded witness and proves tile (3, 5). The
 * tests verify that proof, find the best tile and set a target just reaching it, tamper with
 * copies of the proof, change the header, and cut or extend the byte form.
 */
#include "share_verifier.hpp"

#include <random>

#include <gtest/gtest.h>

#include "main/cpu_reference.hpp"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/proof_assembly.hpp"
#include "base/base64.hpp"

namespace norvel::testpool {
namespace {

// K must match the configuration verify_share rebuilds, or every proof fails its first check.
constexpr uint64_t M = 32, N = 512, K = 2048;
// The largest target whose scaled form fits: every tile wins.
const char* kEasyTarget = "441711766194596082395824375185729628956870974218904739530401550323154943";

std::string header_b64() {
  std::vector<uint8_t> header(76);
  // A deterministic header with bytes (i*7 + 1) mod 256, so every run builds the same job.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 7 + 1);
  return base64_encode(header);
}

// A CPU-mined share and what the pool knows of its job.
struct Fixture {
  std::string header = header_b64();
  Job job;
  Layout layout;
  Witness witness;
  zk_pow::PlainProof proof;

  explicit Fixture(const char* target) {
    MiningInfo info;
    info.header_text = header;
    info.header_bytes = *base64_decode(header);
    info.target_text = target;
    info.target_value = *U256::from_decimal(target);
    job = *setup_job(std::move(info), K);
    layout = *Layout::create(job.config, M, N);
    // The fixed seed makes the witness, and with it the best tile, the same on every run, which
    // TheTileHashIsTheCpuReferenceHash relies on.
    std::mt19937_64 rng(5);
    witness = gen_witness([&](std::span<uint8_t> out) { for (auto& b : out) b = static_cast<uint8_t>(rng()); },
                          M, N, K, job, true);
    // 3 and 5 are the row-tile and column-tile indices of the proven tile.
    proof = build_proof(witness.a_plain, witness.b_plain, job, layout, 3, 5, M, N, K);
  }
  Result<void> verify(const zk_pow::PlainProof& p) const {
    // The fixture goes through Base64 and the decimal target, as a submission to the pool does.
    return verify_share(*plain_proof_to_base64(p), header, job.target_text);
  }
};

TEST(ShareVerifier, AcceptsAProvenShareAndRoundTripsItsBytes) {
  Fixture f(kEasyTarget);
  auto r = f.verify(f.proof);
  EXPECT_TRUE(r.ok()) << r.error().chain();
  auto bytes = f.proof.to_bytes();
  auto parsed = parse_plain_proof(bytes);
  ASSERT_TRUE(parsed.ok());
  // The byte form must survive parsing byte for byte.
  EXPECT_EQ(parsed->to_bytes(), bytes);
}

// floor(h / 2^18) + 1: the smallest pool target whose scaled form
// (x 2048 x 2 x 64 = 2^18) reaches h.
std::string target_reaching(const U256& h) {
  // Shifting the little-endian bytes down by two positions and then two bits divides by 2^18; each
  // output byte also takes the low two bits of the byte above it.
  auto b = h.to_le_bytes();
  std::array<uint8_t, 32> shifted{};
  for (size_t i = 0; i + 2 < 32; ++i)
    shifted[i] = static_cast<uint8_t>((b[i + 2] >> 2) | (i + 3 < 32 ? (b[i + 3] & 3u) << 6 : 0u));
  std::string d = U256::from_le_bytes(shifted).to_decimal();
  size_t i = d.size();
  while (i > 0 && d[i - 1] == '9') d[--i] = '0';
  if (i == 0) d.insert(d.begin(), '1');
  else ++d[i - 1];
  return d;
}

TEST(ShareVerifier, TheTileHashIsTheCpuReferenceHash) {
  Fixture easy(kEasyTarget);
  BestTile best = best_cpu_tile_and_bound(easy.witness, easy.layout, K);
  // A target just reaching the best tile's hash: that tile is a share, the
  // tile proven by the fixture (another one) is not.
  std::string target = target_reaching(best.hash);
  zk_pow::PlainProof winner = build_proof(easy.witness.a_plain, easy.witness.b_plain, easy.job, easy.layout,
                                          best.tile.row_tile, best.tile.col_tile, M, N, K);
  auto ok = verify_share(*plain_proof_to_base64(winner), easy.header, target);
  EXPECT_TRUE(ok.ok()) << ok.error().chain();
  // With seed 5 the best tile differs from the fixture's tile, and the check below depends on
  // that.
  ASSERT_FALSE(best.tile == (TileIndex{3, 5}));
  auto above = verify_share(*plain_proof_to_base64(easy.proof), easy.header, target);
  ASSERT_FALSE(above.ok());
  EXPECT_EQ(above.error().chain(), "tile hash above the target");
  // Target 0 scales to 0, which every nonzero hash exceeds.
  EXPECT_FALSE(verify_share(*plain_proof_to_base64(winner), easy.header, "0").ok());
}

TEST(ShareVerifier, RejectsEveryTampering) {
  Fixture f(kEasyTarget);
  struct Case {
    const char* what;
    std::function<void(zk_pow::PlainProof&)> tamper;
    const char* error;
  } cases[] = {
      {"chunk byte", [](auto& p) { p.a_proof.proof.leaf_chunks[0][5] ^= 1; }, "A opening: root mismatch"},
      {"sibling", [](auto& p) { p.b_proof.proof.siblings[0][0] ^= 1; }, "B opening: root mismatch"},
      {"dropped sibling", [](auto& p) { p.b_proof.proof.siblings.pop_back(); }, "B opening: too few siblings"},
      {"extra sibling", [](auto& p) { p.a_proof.proof.siblings.push_back({}); }, "A opening: siblings left over"},
      {"rows not a tile", [](auto& p) { p.a_proof.rows[1] += 1; }, "rows of A are not one row tile"},
      {"column rows swapped", [](auto& p) { std::swap(p.b_proof.rows[0], p.b_proof.rows[1]); },
       "rows of B are not one column tile"},
      {"leaf count", [](auto& p) { p.b_proof.proof.num_leaves += 1; }, "B: wrong number of leaves"},
      {"shape", [](auto& p) { p.m = 24; }, "matrix shape: "},
      {"rank", [](auto& p) { p.rank = 64; }, "proof is not for K = 2048 and rank 128"},
  };
  // Each case tampers with a fresh copy. Only the start of the error is compared, since the shape
  // case appends Layout's own message.
  for (const auto& c : cases) {
    zk_pow::PlainProof p = f.proof;
    c.tamper(p);
    auto r = f.verify(p);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().chain().starts_with(c.error)) << c.what << ": " << r.error().chain();
  }
}

TEST(ShareVerifier, ProofOfAnotherJobFailsItsOpening) {
  Fixture f(kEasyTarget);
  // Rows opened under this job's key do not verify under another job's.
  auto r = verify_share(*plain_proof_to_base64(f.proof), base64_encode(std::vector<uint8_t>(76, 9)), kEasyTarget);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "A opening: root mismatch");
}

TEST(ShareVerifier, MalformedBytes) {
  Fixture f(kEasyTarget);
  auto bytes = f.proof.to_bytes();
  // A cut at 31 ends inside the first four words; the last cut drops a single byte.
  for (size_t cut : {size_t{0}, size_t{31}, bytes.size() - 1}) {
    auto r = parse_plain_proof(std::span(bytes).first(cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
  bytes.push_back(0);
  EXPECT_EQ(parse_plain_proof(bytes).error().chain(), "proof bytes go on past the proof");
  // A count far beyond the bytes is refused before anything is allocated.
  std::vector<uint8_t> huge(40, 0);
  // The fifth word, the chunk count, gets its most significant byte set, making it
  // 0xff00000000000000.
  huge[39] = 0xff;
  EXPECT_FALSE(parse_plain_proof(huge).ok());
  EXPECT_FALSE(verify_share("not base64!", f.header, kEasyTarget).ok());
}

}  // namespace
}  // namespace norvel::testpool
