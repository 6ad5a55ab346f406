// The search and the mining entry points of every variant on the emulated
// device, against the CPU reference. The process's search path (fused,
// separate or plain) is fixed by the environment of its CTest case, named in
// NORVEL_TEST_SEARCH_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/norvelkernel.h"
#include "main/b_rebuild.hpp"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

struct Shape {
  uint64_t m, n, k;
};
const Shape kShapes[] = {{128, 256, 2048}, {256, 512, 2048}, {256, 512, 1024}, {128, 256, 4096}};

class Search : public ::testing::TestWithParam<std::tuple<Variant, Shape>> {
 protected:
  const Variant& variant() const { return std::get<0>(GetParam()); }
  const Attempt& attempt() {
    if (at_.m == 0) {
      const Shape& s = std::get<1>(GetParam());
      at_ = make_attempt(s.m, s.n, s.k, s.m + s.n + s.k);
    }
    return at_;
  }

 private:
  Attempt at_;
};

// The target is the smallest hash itself, so exactly that tile wins (equal
// counts); one below it, none does.
TEST_P(Search, FindsTheOnlyTileAtOrBelowTheTarget) {
  const Attempt& at = attempt();
  Context c(variant(), at);
  ASSERT_NE(c.get(), nullptr);
  const Best best = best_tile(at.witness, at, rule_for(variant()));
  EXPECT_EQ(mine(c, at, best.hash), expected_hit(best.tile));
  EXPECT_EQ(mine(c, at, minus_one(best.hash)), -1);
}

TEST_P(Search, AllZeroTargetFindsNothingAllOnesFindsATile) {
  const Attempt& at = attempt();
  Context c(variant(), at);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(mine(c, at, norvel::U256::from_le_bytes(Bytes32{})), -1);
  const int32_t hit = mine(c, at, norvel::U256::max());
  if (expected_path() == Path::plain) {
    EXPECT_EQ(hit, -1);
  } else {
    EXPECT_GE(hit, 0);
    EXPECT_LT(hit, at.tile_count());
  }
}

// Separate path: the written words are the CPU transcript's, slice-major,
// zero past min(K/128, 16) slices (the CPU list holds K/128 slices).
TEST_P(Search, SeparatePathWritesTheCpuTranscriptWords) {
  if (expected_path() != Path::separate) GTEST_SKIP() << "the words are written by the separate path only";
  const Attempt& at = attempt();
  Context c(variant(), at);
  ASSERT_NE(c.get(), nullptr);
  mine(c, at, norvel::U256::max());
  const uint64_t tiles = uint64_t(at.tile_count());
  std::vector<int32_t> device(at.k / 128 * tiles, 0x5A5A5A5A);
  ASSERT_EQ(zq_get_xored(c.get(), reinterpret_cast<uint32_t*>(device.data())), 0);
  std::vector<int32_t> expected = norvel::xored_cpu(at.witness, at.layout, at.k);
  for (uint64_t i = 16 * tiles; i < expected.size(); ++i) expected[i] = 0;
  EXPECT_EQ(device, expected);
}

std::string param_name(const ::testing::TestParamInfo<std::tuple<Variant, Shape>>& info) {
  const Shape& s = std::get<1>(info.param);
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(s.m) + "x" + std::to_string(s.n) + "_k" +
         std::to_string(s.k);
}

INSTANTIATE_TEST_SUITE_P(Variants, Search, ::testing::Combine(::testing::ValuesIn(kVariants), ::testing::ValuesIn(kShapes)),
                         param_name);

// The reference's own best tile agrees where its slots coincide with the
// device's words (K = 2048: each of the 16 slots written once).
TEST(SearchReference, BestTileAgreesWithTheCpuReferenceAtK2048) {
  const Attempt at = make_attempt(256, 512, 2048, 11);
  const Best best = best_tile(at.witness, at, SliceRule::zeros);
  const norvel::BestTile ref = norvel::best_cpu_tile_and_bound(at.witness, at.layout, at.k);
  EXPECT_EQ(best.tile, int32_t(ref.tile.row_tile * at.layout.n_col_tiles + ref.tile.col_tile));
  EXPECT_EQ(best.hash, ref.hash);
}

// With K = 1024 the Hopper fused kernel hashes words 8..15 equal to word 7,
// the other kernels hash zeros there: a target at the Hopper rule's best
// hash is met by that tile on the Hopper variant.
TEST(HopperSliceRule, K1024RepeatsTheLastWord) {
  if (expected_path() != Path::fused) GTEST_SKIP() << "the rule belongs to the fused Hopper kernel";
  const Attempt at = make_attempt(256, 512, 1024, 5);
  const Best hopper = best_tile(at.witness, at, SliceRule::repeat_last);
  const Best others = best_tile(at.witness, at, SliceRule::zeros);
  ASSERT_NE(hopper.hash, others.hash);
  Context h(kVariants[3], at), g(kVariants[0], at);
  EXPECT_EQ(mine(h, at, hopper.hash), hopper.tile);
  EXPECT_EQ(mine(g, at, others.hash), others.tile);
}

// A device whose shared memory cannot hold the block tile refuses the
// launch, as a GPU would: nothing runs, and the call reports its failure
// (-2) rather than "no hit" (-1).
TEST(RefusedLaunch, ReadsAsAFailedCall) {
  const Attempt at = make_attempt(128, 256, 2048, 4);
  const Variant small{"sm75", 5, nullptr, false};
  Context c(small, at);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(mine(c, at, norvel::U256::max()), -2);
}

// A forced variant runs what a GPU would load. On a 10.0 GPU the Hopper
// variant loads its compute_90 PTX, where the noise kernels run and the
// search kernels are empty; on an 8.0 GPU the sm89 variant loads nothing.
TEST(ForcedVariant, RunsOnlyTheCodeTheGpuLoads) {
  const Attempt at = make_attempt(128, 256, 2048, 6);
  const norvel::Witness& w = at.witness;
  const auto ones = le_bytes(norvel::U256::max());
  {
    Context c(Variant{"h100tma_forced", 4, "h100tma", true}, at);
    ASSERT_NE(c.get(), nullptr);
    std::vector<int8_t> a(w.a_noised.size()), b(w.b_noised.size());
    ASSERT_EQ(zq_gen_noised(c.get(), w.a_plain.data(), w.b_plain.data(), w.jackpot_key.data(), w.seed_b.data(),
                            a.data(), b.data()),
              0);
    EXPECT_EQ(a, w.a_noised);
    EXPECT_EQ(b, w.b_noised);
    const int32_t hit = mine(c, at, norvel::U256::max());
    if (expected_path() == Path::separate) {
      std::vector<uint32_t> words(at.k / 128 * uint64_t(at.tile_count()), 0x5A5A5A5A);
      ASSERT_EQ(zq_get_xored(c.get(), words.data()), 0);
      EXPECT_EQ(words, std::vector<uint32_t>(words.size(), 0));  // the product never ran
    } else {
      EXPECT_EQ(hit, -1);
    }
  }
  Context c(Variant{"sm89_forced", 2, "sm89", false}, at);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_LT(zq_mine(c.get(), w.a_noised.data(), w.b_noised.data(), w.jackpot_key.data(), ones.data()), 0);
}

// ---- mining entry points ---------------------------------------------------

class Pipelines : public ::testing::TestWithParam<Variant> {
 protected:
  // The other non-Hopper variants run the sm89 twins: only their device code
  // (under the executor) adds anything.
  void SetUp() override {
    if (!GetParam().hopper && std::string(GetParam().name) != "sm89" && !ptx_mode()) {
      GTEST_SKIP() << "the twins are those of sm89";
    }
  }
  static const Attempt& attempt() {
    static const Attempt at = make_attempt(256, 512, 2048, 3);
    return at;
  }
};

TEST_P(Pipelines, GenNoisedThenMineEqualsMineGen) {
  const Attempt& at = attempt();
  const norvel::Witness& w = at.witness;
  Context c(GetParam(), at);
  ASSERT_NE(c.get(), nullptr);
  std::vector<int8_t> a(w.a_noised.size()), b(w.b_noised.size());
  ASSERT_EQ(zq_gen_noised(c.get(), w.a_plain.data(), w.b_plain.data(), w.jackpot_key.data(), w.seed_b.data(),
                          a.data(), b.data()),
            0);
  EXPECT_EQ(a, w.a_noised);
  EXPECT_EQ(b, w.b_noised);
  const Best best = best_tile(w, at, rule_for(GetParam()));
  const auto target = le_bytes(best.hash);
  EXPECT_EQ(zq_mine(c.get(), a.data(), b.data(), w.jackpot_key.data(), target.data()), expected_hit(best.tile));
  EXPECT_EQ(zq_mine_gen(c.get(), w.a_plain.data(), w.b_plain.data(), w.jackpot_key.data(), w.seed_b.data(),
                        w.jackpot_key.data(), target.data()),
            expected_hit(best.tile));
}

// A full attempt generates, commits, derives Y from the roots and searches
// with it: read back, its matrices give the CPU witness whose best tile it finds.
TEST_P(Pipelines, MineFullAndLoadedFindTheBestTileOfTheGeneratedMatrices) {
  const Attempt& at = attempt();
  Context c(GetParam(), at);
  ASSERT_NE(c.get(), nullptr);
  const auto ones = le_bytes(norvel::U256::max());
  zq_mine_full(c.get(), at.job.job_key.data(), 101, 202, ones.data());
  std::vector<int8_t> a(at.m * at.k), b(at.n * at.k);
  ASSERT_EQ(zq_get_plain(c.get(), a.data(), b.data()), 0);
  const norvel::Witness w = witness_from_plain(a, b, at);
  const Best best = best_tile(w, at, rule_for(GetParam()));
  const auto target = le_bytes(best.hash);

  const int32_t first = zq_mine_full(c.get(), at.job.job_key.data(), 101, 202, target.data());
  EXPECT_EQ(first, expected_hit(best.tile));
  EXPECT_EQ(zq_mine_full(c.get(), at.job.job_key.data(), 101, 202, target.data()), first);
  ASSERT_EQ(zq_set_job(c.get(), at.job.job_key.data(), target.data()), 0);
  EXPECT_EQ(zq_mine_full_loaded(c.get(), 101, 202), first);
  const auto below = le_bytes(minus_one(best.hash));
  EXPECT_EQ(zq_mine_full(c.get(), at.job.job_key.data(), 101, 202, below.data()), -1);
}

// A resident attempt rewrites one block of B; the same nonce after the same
// preparation finds the best tile of the rewritten matrices, every time.
TEST_P(Pipelines, ResidentAttemptWithTheSameNonceRepeatsItsHit) {
  const Attempt& at = attempt();
  Context c(GetParam(), at);
  ASSERT_NE(c.get(), nullptr);
  const auto ones = le_bytes(norvel::U256::max());
  ASSERT_EQ(zq_prepare_a(c.get(), at.job.job_key.data(), ones.data(), 77), 0);
  const int32_t any = zq_mine_full_bonly(c.get(), 5);
  if (expected_path() == Path::plain) {
    EXPECT_EQ(any, -1);
  } else {
    EXPECT_GE(any, 0);
  }
  std::vector<int8_t> a(at.m * at.k), b(at.n * at.k);
  ASSERT_EQ(zq_get_plain(c.get(), a.data(), b.data()), 0);
  const Best best = best_tile(witness_from_plain(a, b, at), at, rule_for(GetParam()));
  const auto target = le_bytes(best.hash);

  ASSERT_EQ(zq_prepare_a(c.get(), at.job.job_key.data(), target.data(), 77), 0);
  EXPECT_EQ(zq_mine_full_bonly(c.get(), 5), expected_hit(best.tile));
  EXPECT_EQ(zq_mine_full_bonly(c.get(), 5), expected_hit(best.tile));
}

// zq_run searches the resident noised matrices with the resident key and
// target; an earlier asynchronous search does not leak into its result.
TEST_P(Pipelines, RunSearchesTheResidentMatricesWithTheResidentTarget) {
  const Attempt& at = attempt();
  Context c(GetParam(), at);
  ASSERT_NE(c.get(), nullptr);
  const Best best = best_tile(at.witness, at, rule_for(GetParam()));
  EXPECT_EQ(mine(c, at, best.hash), expected_hit(best.tile));
  EXPECT_EQ(zq_run(c.get()), expected_hit(best.tile));
  const auto zero = le_bytes(norvel::U256::from_le_bytes(Bytes32{}));
  ASSERT_EQ(zq_set_job(c.get(), at.job.job_key.data(), zero.data()), 0);
  zq_run_async(c.get());
  EXPECT_EQ(zq_run(c.get()), -1);
}

// An error left pending by an earlier failed call on the same thread is not
// reported again by a later search.
TEST_P(Pipelines, RunDoesNotReportAnEarlierFailure) {
  const Attempt& at = attempt();
  Context c(GetParam(), at);
  ASSERT_NE(c.get(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(zq_init(99, int32_t(at.m), int32_t(at.n), int32_t(at.k), int32_t(at.layout.n_row_tiles),
                    int32_t(at.layout.n_col_tiles), at.layout.ro2ri.data(), at.layout.co2ci.data()),
            nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  const Best best = best_tile(at.witness, at, rule_for(GetParam()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(mine(c, at, best.hash), expected_hit(best.tile));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- attempts back to back --------------------------------------------------

// The witness of plain matrices generated from two seeds, committed with
// `job_key`; `rewrites` are replayed on B as the resident attempts make them.
norvel::Witness generated_witness(const Attempt& shape, const Bytes32& job_key, uint64_t seed_a, uint64_t seed_b,
                                  const std::vector<uint64_t>& rewrites = {}) {
  std::vector<int8_t> a(shape.m * shape.k), b(shape.n * shape.k);
  norvel::generate_matrix(a, seed_a);
  norvel::generate_matrix(b, seed_b);
  for (uint64_t nonce : rewrites) norvel::apply_chunk_rewrite(b, nonce);
  Attempt keyed = shape;
  keyed.job.job_key = job_key;
  return witness_from_plain(a, b, keyed);
}

// What a search over w's noised matrices must leave: on the separate path
// every tile's words, and a hit among the tiles at or below the target.
void expect_attempt_of(const Context& c, const norvel::Witness& w, const Attempt& at, SliceRule rule,
                       const norvel::U256& target, int32_t hit, const char* step) {
  SCOPED_TRACE(step);
  if (expected_path() == Path::separate) {
    std::vector<int32_t> device(at.k / 128 * uint64_t(at.tile_count()), 0x5A5A5A5A);
    ASSERT_EQ(zq_get_xored(c.get(), reinterpret_cast<uint32_t*>(device.data())), 0);
    EXPECT_EQ(device, norvel::xored_cpu(w, at.layout, at.k));
  }
  const std::vector<norvel::U256> hashes = tile_hashes(w, at, rule);
  std::vector<int32_t> winners;
  for (int32_t i = 0; i < at.tile_count(); ++i) {
    if (hashes[i] <= target) winners.push_back(i);
  }
  if (expected_path() == Path::plain || winners.empty()) {
    EXPECT_EQ(hit, -1);
  } else {
    EXPECT_NE(std::find(winners.begin(), winners.end(), hit), winners.end()) << hit;
  }
}

// Each attempt on one context has inputs other than the one before it, so a
// step of stream 1 or 2 that runs ahead of the stream-0 work it needs, or a
// search that runs ahead of the noise, computes from the previous attempt's
// buffers and leaves other words. Run under NORVEL_EMULATED_JITTER seeds that
// hold back stream 0, 1 or 2.
TEST_P(Pipelines, AttemptsBackToBackEachSearchTheirOwnInputs) {
  const Variant& v = GetParam();
  const SliceRule rule = rule_for(v);
  const Attempt first = make_attempt(128, 256, 2048, 21), second = make_attempt(128, 256, 2048, 22);
  Context c(v, first);
  ASSERT_NE(c.get(), nullptr);

  for (const Attempt* at : {&first, &second}) {
    const norvel::Witness& w = at->witness;
    const norvel::U256 target = best_tile(w, *at, rule).hash;
    const auto t = le_bytes(target);
    const int32_t hit = zq_mine_gen(c.get(), w.a_plain.data(), w.b_plain.data(), w.jackpot_key.data(),
                                    w.seed_b.data(), w.jackpot_key.data(), t.data());
    expect_attempt_of(c, w, *at, rule, target, hit, "zq_mine_gen");
  }

  struct Full {
    uint8_t key;
    uint64_t seed_a, seed_b;
    bool loaded;
  };
  for (const Full& f : {Full{1, 11, 12, false}, Full{2, 13, 14, false}, Full{3, 15, 16, true}}) {
    const Bytes32 job_key = Bytes32{f.key, 0x5C};
    const norvel::Witness w = generated_witness(first, job_key, f.seed_a, f.seed_b);
    const norvel::U256 target = best_tile(w, first, rule).hash;
    const auto t = le_bytes(target);
    int32_t hit;
    if (f.loaded) {
      ASSERT_EQ(zq_set_job(c.get(), job_key.data(), t.data()), 0);
      hit = zq_mine_full_loaded(c.get(), f.seed_a, f.seed_b);
    } else {
      hit = zq_mine_full(c.get(), job_key.data(), f.seed_a, f.seed_b, t.data());
    }
    expect_attempt_of(c, w, first, rule, target, hit, f.loaded ? "zq_mine_full_loaded" : "zq_mine_full");
  }

  const Bytes32 job_key = Bytes32{4, 0x5C};
  const uint64_t seed = 17, seed_b = seed ^ 0xD1B54A32D192ED03ull;
  const norvel::U256 target = best_tile(generated_witness(first, job_key, seed, seed_b, {6}), first, rule).hash;
  const auto t = le_bytes(target);
  ASSERT_EQ(zq_prepare_a(c.get(), job_key.data(), t.data(), seed), 0);
  std::vector<uint64_t> nonces;
  for (uint64_t nonce : {6, 7, 8}) {
    nonces.push_back(nonce);
    const int32_t hit = zq_mine_full_bonly(c.get(), nonce);
    expect_attempt_of(c, generated_witness(first, job_key, seed, seed_b, nonces), first, rule, target, hit,
                      "zq_mine_full_bonly");
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Pipelines, ::testing::Values(kVariants[0], kVariants[3]),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(OtherVariants, Pipelines, ::testing::Values(kVariants[1], kVariants[2]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kernel_gemm_test
