/*
 * Checks that norvel::build_config gives fixed patterns and a 52-byte serialized form for a given
 * K. It also checks that norvel::setup_job turns a MiningInfo into a job whose key, scaled target,
 * texts and previous-block hash follow from the header and K. Jobs are built through the local
 * header_bytes and info helpers, so every job has a 76-byte header unless a test supplies its own.
 * Refusals are checked through the error message. The dummy job is compared field by field with
 * fixed values.
 */
#include <gtest/gtest.h>

#include "digest.hpp"
#include "main/job.hpp"

using norvel::MiningInfo;
using norvel::U256;

namespace {

// Fills 76 bytes, the only header length setup_job accepts, with seed + 3*i wrapped to a byte, so
// different seeds give different headers; seed 5 gives 5, 8, 11 and so on.
std::vector<uint8_t> header_bytes(uint8_t seed) {
  std::vector<uint8_t> h(76);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed + 3 * i);
  return h;
}

// The header text is fixed, but target_text is passed separately so tests can show it is carried
// into the job unchanged and is independent of the numeric target.
MiningInfo info(std::vector<uint8_t> header, U256 target, std::string target_text = "1000") {
  return {std::move(header), "aGVhZGVy", std::move(target_text), target};
}

TEST(BuildConfig, FixedPatternsAndFiftyTwoBytes) {
  const auto c = norvel::build_config(2048);
  EXPECT_EQ(c.k, 2048u);
  EXPECT_EQ(c.rank, 128);
  EXPECT_EQ(c.rows_pattern, (zk_pow::PeriodicPattern{8, 2, 16, 1, 16, 1}));
  EXPECT_EQ(c.cols_pattern, (zk_pow::PeriodicPattern{1, 2, 8, 32, 256, 1}));
  // Only 20 initializers are listed; std::array zero-fills the other 32 bytes, so the tail of the
  // serialized configuration is expected to be zero.
  std::array<uint8_t, 52> expected{0x00, 0x08, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
                                   0x07, 0x01, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x01, 0x03, 0x1f, 0x00, 0x00};
  EXPECT_EQ(c.to_bytes(), expected);
}

TEST(SetupJob, KeyIsBlake3OfHeaderThenConfiguration) {
  const auto header = header_bytes(5);
  auto job = norvel::setup_job(info(header, U256(1000)), 2048);
  ASSERT_TRUE(job.ok()) << job.error().chain();

  // The key is recomputed by hand as unkeyed BLAKE3 of the 76 header bytes followed by the 52
  // configuration bytes.
  std::vector<uint8_t> message = header;
  const auto config = norvel::build_config(2048).to_bytes();
  message.insert(message.end(), config.begin(), config.end());
  EXPECT_EQ(job->job_key, norvel_blake3::blake3_digest(message));

  // The target is scaled by K and the rank: 1000 × 2048 × 128 = 262,144,000.
  EXPECT_EQ(job->scaled_target, U256(262144000));
  EXPECT_EQ(job->header_text, "aGVhZGVy");
  EXPECT_EQ(job->target_text, "1000");
  EXPECT_EQ(job->config.to_bytes(), config);
  // prev_block_hash is header bytes 4..35 in reverse order: index 0 holds header[35] and index 31
  // holds header[4].
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(job->prev_block_hash[i], header[35 - i]) << i;
}

TEST(SetupJob, KeyDependsOnHeaderAndKButNotOnTarget) {
  const auto a = norvel::setup_job(info(header_bytes(1), U256(1000), "1000"), 2048);
  const auto b = norvel::setup_job(info(header_bytes(1), U256(7), "7"), 2048);
  const auto other_header = norvel::setup_job(info(header_bytes(2), U256(1000)), 2048);
  const auto other_k = norvel::setup_job(info(header_bytes(1), U256(1000)), 4096);
  ASSERT_TRUE(a.ok() && b.ok() && other_header.ok() && other_k.ok());
  // Same header and K with different targets give equal keys, because only the header and the
  // configuration bytes are hashed.
  EXPECT_EQ(a->job_key, b->job_key);
  EXPECT_NE(a->job_key, other_header->job_key);
  EXPECT_NE(a->job_key, other_k->job_key);
  EXPECT_EQ(other_k->scaled_target, U256(1000ull * 4096 * 128));
}

TEST(SetupJob, RefusesHeadersOfTheWrongLength) {
  // An empty header is refused, and so are headers one byte short and one byte long; the message
  // reports the actual length.
  for (size_t len : {0, 75, 77}) {
    auto job = norvel::setup_job(info(std::vector<uint8_t>(len, 1), U256(1)), 2048);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().message(), fmt::format("header parse: Expected 76 bytes, got {}", len));
  }
}

TEST(SetupJob, ScaledTargetAboveTheWidthIsCappedAtAllOnes) {
  // 2^238 - 1 is the largest target that scales by 2^18 without overflow.
  auto largest = *U256::from_decimal(
      "441711766194596082395824375185729628956870974218904739530401550323154943");
  // 2048 × 128 = 2^18, so 2^238 − 1 scales to just under 2^256 and must come back exact rather
  // than capped.
  auto ok = norvel::setup_job(info(header_bytes(0), largest), 2048);
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(ok->scaled_target, *largest.checked_mul(262144));
  EXPECT_NE(ok->scaled_target, U256::max());

  // Every case overflows 256 bits once fully multiplied; setup_job must still succeed and saturate
  // to U256::max() rather than wrap or fail.
  struct Case {
    const char* name;
    U256 target;
    uint64_t k;
  } cases[] = {
      {"2^238", *U256::from_decimal("441711766194596082395824375185729628956870974218904739530401550323154944"),
       2048},
      {"all ones", U256::max(), 2048},
      // Fits after K alone; only the pattern sizes push it over.
      {"2^248 with K=128", *U256::from_decimal(
           "452312848583266388373324160190187140051835877600158453279131187530910662656"), 128},
  };
  for (const auto& c : cases) {
    auto capped = norvel::setup_job(info(header_bytes(0), c.target), c.k);
    ASSERT_TRUE(capped.ok()) << c.name << ": " << capped.error().chain();
    EXPECT_EQ(capped->scaled_target, U256::max()) << c.name;
  }
}

TEST(DummyJob, AllOnesBoundAndFixedKey) {
  // The dummy job needs no MiningInfo, but its configuration must equal build_config for the same
  // K.
  const auto job = norvel::dummy_job(2048);
  std::array<uint8_t, 32> sevens;
  sevens.fill(0x07);
  EXPECT_EQ(job.job_key, sevens);
  EXPECT_EQ(job.scaled_target, U256::max());
  EXPECT_EQ(job.header_text, "");
  EXPECT_EQ(job.target_text, "dummy");
  EXPECT_EQ(job.prev_block_hash, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(job.config.to_bytes(), norvel::build_config(2048).to_bytes());
}

}  // namespace
