// The stage profiles and the resident benchmarks of the sm89 and Hopper
// variants on the emulated device: their hits against the plain resident
// attempts and the CPU reference, the resident B they leave, the stage-time
// identities and the stage a delayed kernel shows in, and the release of
// everything they create.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "emulated/emulated_device.hpp"
#include "include/norvelkernel.h"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

constexpr uint64_t kSeed = 0x77;

const Attempt& attempt() {
  static const Attempt at = make_attempt(128, 256, 2048, 21);
  return at;
}

Bytes32 all_ones() { return le_bytes(norvel::U256::max()); }

// A context of the variant with the attempt's job prepared for resident mining.
class Resident {
 public:
  Resident(const Variant& v, const Bytes32& target) : ctx_(v, attempt()) {
    EXPECT_NE(ctx_.get(), nullptr);
    EXPECT_EQ(zq_prepare_a(ctx_.get(), attempt().job.job_key.data(), target.data(), kSeed), 0);
  }
  ZqHandle* get() const { return ctx_.get(); }

  std::vector<int8_t> plain_b() const {
    std::vector<int8_t> b(attempt().n * attempt().k);
    EXPECT_EQ(zq_get_plain(get(), nullptr, b.data()), 0);
    return b;
  }
  Bytes32 root_b() const {
    Bytes32 a{}, b{};
    EXPECT_EQ(zq_get_hashes(get(), a.data(), b.data()), 0);
    return b;
  }
  // The smallest bound hash of the resident matrices, from the CPU reference.
  norvel::U256 best_hash(const Variant& v) const {
    const Attempt& at = attempt();
    std::vector<int8_t> a(at.m * at.k), b(at.n * at.k);
    EXPECT_EQ(zq_get_plain(get(), a.data(), b.data()), 0);
    return best_tile(witness_from_plain(a, b, at), at, rule_for(v)).hash;
  }
  void set_target(const Bytes32& target) const {
    EXPECT_EQ(zq_set_job(get(), attempt().job.job_key.data(), target.data()), 0);
  }

 private:
  Context ctx_;
};

int32_t bonly_hits(const Resident& r, const std::vector<uint64_t>& nonces) {
  int32_t hits = 0;
  for (uint64_t nonce : nonces) hits += zq_mine_full_bonly(r.get(), nonce) >= 0 ? 1 : 0;
  return hits;
}

bool batch_path_finds_hits() { return expected_path() != Path::plain; }

class Benchmarks : public ::testing::TestWithParam<Variant> {};

// With every hash at or below the target each attempt hits (the batch only
// when its search path tests the bound; the pipeline multiplies with the
// fused kernel whatever the path). The batch leaves the rewrites of all its
// nonces in B, the pipeline those of its even attempts.
TEST_P(Benchmarks, AllOnesTargetHitsEveryAttemptAndAdvancesTheResidentB) {
  for (int32_t count : {1, 2, 3}) {
    SCOPED_TRACE("count " + std::to_string(count));
    std::vector<uint64_t> all, even;
    for (int32_t i = 0; i < count; ++i) {
      all.push_back(uint64_t(11 + 2 * i));
      if (i % 2 == 0) even.push_back(uint64_t(11 + 2 * i));
    }
    Resident batch(GetParam(), all_ones()), chain(GetParam(), all_ones());
    float ms = -1;
    EXPECT_EQ(zq_bench_bonly_batch(batch.get(), count, &ms), batch_path_finds_hits() ? count : 0);
    // The attempts lie between the start and stop records, so a lost start record reads as 0.
    EXPECT_GT(ms, 0.0f);
    bonly_hits(chain, all);
    EXPECT_EQ(batch.plain_b(), chain.plain_b());
    EXPECT_EQ(batch.root_b(), chain.root_b());

    Resident pipeline(GetParam(), all_ones()), even_chain(GetParam(), all_ones());
    ms = -1;
    EXPECT_EQ(zq_bench_bonly_pipeline(pipeline.get(), count, &ms), count);
    EXPECT_GT(ms, 0.0f);
    bonly_hits(even_chain, even);
    EXPECT_EQ(pipeline.plain_b(), even_chain.plain_b());
    EXPECT_EQ(pipeline.root_b(), even_chain.root_b());
  }
}

// A target at the middle one of three attempts' best hashes: the batch finds
// the hits of zq_mine_full_bonly with nonces 11, 13, 15; the pipeline those
// of 11 and 15 on the resident chain and of 13 on slot 1's copy of it.
TEST_P(Benchmarks, HitsEqualThoseOfTheResidentAttemptsWithTheirNonces) {
  if (expected_path() == Path::plain) GTEST_SKIP() << "no attempt hits without the bound test";
  const Variant& v = GetParam();
  Resident serial(v, all_ones()), other(v, all_ones());
  std::vector<norvel::U256> serial_best, pipeline_best;
  for (uint64_t nonce : {11, 13, 15}) {
    zq_mine_full_bonly(serial.get(), nonce);
    serial_best.push_back(serial.best_hash(v));
  }
  zq_mine_full_bonly(other.get(), 11);
  pipeline_best.push_back(other.best_hash(v));
  zq_mine_full_bonly(other.get(), 15);
  pipeline_best.push_back(other.best_hash(v));
  Resident slot1(v, all_ones());
  zq_mine_full_bonly(slot1.get(), 13);
  pipeline_best.push_back(slot1.best_hash(v));

  std::vector<norvel::U256> sorted = serial_best;
  std::sort(sorted.begin(), sorted.end());
  const Bytes32 target = le_bytes(sorted[1]);
  const auto at_or_below = [&](const std::vector<norvel::U256>& hashes) {
    return int32_t(std::count_if(hashes.begin(), hashes.end(), [&](const norvel::U256& h) { return !(sorted[1] < h); }));
  };
  ASSERT_EQ(at_or_below(serial_best), 2);

  Resident sequence(v, target), batch(v, target);
  EXPECT_EQ(bonly_hits(sequence, {11, 13, 15}), 2);
  float ms = -1;
  EXPECT_EQ(zq_bench_bonly_batch(batch.get(), 3, &ms), 2);

  Resident pipeline(v, target);
  EXPECT_EQ(zq_bench_bonly_pipeline(pipeline.get(), 3, &ms), at_or_below(pipeline_best));
}

// count <= 0 queues nothing and reports 0; a full call releases every
// buffer, stream and event it created.
TEST_P(Benchmarks, CreateNothingThatOutlivesTheCall) {
  Resident r(GetParam(), all_ones());
  const std::vector<int8_t> b = r.plain_b();
  for (auto bench : {zq_bench_bonly_batch, zq_bench_bonly_pipeline}) {
    for (int32_t count : {0, -3}) {
      float ms = -1;
      EXPECT_EQ(bench(r.get(), count, &ms), 0);
      EXPECT_EQ(ms, 0.0f);
    }
  }
  EXPECT_EQ(r.plain_b(), b);
  const norvel::emu::Usage before = norvel::emu::usage();
  float ms = -1;
  zq_bench_bonly_pipeline(r.get(), 3, &ms);
  zq_bench_bonly_batch(r.get(), 2, &ms);
  const norvel::emu::Usage after = norvel::emu::usage();
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.host_allocations, before.host_allocations);
  EXPECT_EQ(after.device_bytes, before.device_bytes);
  EXPECT_EQ(after.streams, before.streams);
  EXPECT_EQ(after.events, before.events);
}

// Each of the pipeline's ten allocations (slot 1's nine buffers, then the
// hit array) and the batch's hit array made to fail in turn: no attempt
// runs, the call reports 0 hits in 0 ms, and nothing stays allocated.
TEST_P(Benchmarks, AFailedAllocationRunsNothing) {
  Resident r(GetParam(), all_ones());
  const std::vector<int8_t> b = r.plain_b();
  const norvel::emu::Usage before = norvel::emu::usage();
  const auto expect_nothing_ran = [&](int32_t hits, float ms) {
    EXPECT_EQ(hits, 0);
    EXPECT_EQ(ms, 0.0f);
    norvel::emu::fail_allocation(0);
    const norvel::emu::Usage after = norvel::emu::usage();
    EXPECT_EQ(after.device_allocations, before.device_allocations);
    EXPECT_EQ(after.host_allocations, before.host_allocations);
    EXPECT_EQ(r.plain_b(), b);
  };
  for (uint64_t nth = 1; nth <= 10; ++nth) {
    SCOPED_TRACE("pipeline allocation " + std::to_string(nth));
    norvel::emu::fail_allocation(nth);
    float ms = -1;
    const int32_t hits = zq_bench_bonly_pipeline(r.get(), 3, &ms);
    expect_nothing_ran(hits, ms);
  }
  norvel::emu::fail_allocation(1);
  float ms = -1;
  const int32_t hits = zq_bench_bonly_batch(r.get(), 3, &ms);
  expect_nothing_ran(hits, ms);
}

// Each stream or event a benchmark creates made to fail in turn (the
// batch's two timing events; the pipeline's four slot events, preparation
// stream and two timing events): as with a failed allocation, no attempt
// runs and nothing stays created.
TEST_P(Benchmarks, AFailedStreamOrEventCreationRunsNothing) {
  Resident r(GetParam(), all_ones());
  const std::vector<int8_t> b = r.plain_b();
  const norvel::emu::Usage before = norvel::emu::usage();
  const struct {
    const char* what;
    int32_t (*bench)(ZqHandle*, int32_t, float*);
    uint64_t creations;
  } cases[] = {{"batch", zq_bench_bonly_batch, 2}, {"pipeline", zq_bench_bonly_pipeline, 7}};
  for (const auto& c : cases) {
    for (uint64_t nth = 1; nth <= c.creations; ++nth) {
      SCOPED_TRACE(std::string(c.what) + ", creation " + std::to_string(nth));
      norvel::emu::fail_creation(nth);
      float ms = -1;
      EXPECT_EQ(c.bench(r.get(), 3, &ms), 0);
      EXPECT_EQ(ms, 0.0f);
      norvel::emu::fail_creation(0);
      const norvel::emu::Usage after = norvel::emu::usage();
      EXPECT_EQ(after.streams, before.streams);
      EXPECT_EQ(after.events, before.events);
      EXPECT_EQ(after.device_allocations, before.device_allocations);
      EXPECT_EQ(after.host_allocations, before.host_allocations);
      EXPECT_EQ(r.plain_b(), b);
    }
  }
}

// Every stage time is written (the -1 put there before is gone) and the
// intervals add up to the whole attempt, within event resolution; the hit is
// that of the untimed attempt.
void expect_sum(const float* out, int first, int last, float total) {
  double sum = 0;
  for (int i = first; i <= last; ++i) sum += out[i];
  EXPECT_NEAR(sum, total, 1e-3 + 1e-4 * total) << "stages " << first << ".." << last;
}

TEST_P(Benchmarks, FullProfileStagesAddUpAndItsHitIsTheFullAttempts) {
  const Attempt& at = attempt();
  Context timed(GetParam(), at), plain(GetParam(), at);
  for (const Bytes32& target : {all_ones(), le_bytes(norvel::U256::from_le_bytes(Bytes32{}))}) {
    float out[8];
    std::fill(std::begin(out), std::end(out), -1.0f);
    const int32_t hit = zq_mine_full_profile(timed.get(), at.job.job_key.data(), 5, 6, target.data(), out);
    EXPECT_EQ(hit, zq_mine_full(plain.get(), at.job.job_key.data(), 5, 6, target.data()));
    for (float ms : out) EXPECT_GE(ms, 0.0f);
    expect_sum(out, 0, 6, out[7]);
  }
  std::vector<int8_t> a(at.m * at.k), b(at.n * at.k), a2(a.size()), b2(b.size());
  ASSERT_EQ(zq_get_plain(timed.get(), a.data(), b.data()), 0);
  ASSERT_EQ(zq_get_plain(plain.get(), a2.data(), b2.data()), 0);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b, b2);
}

TEST_P(Benchmarks, ResidentProfileStagesAddUpAndItsHitIsTheResidentAttempts) {
  Resident timed(GetParam(), all_ones()), plain(GetParam(), all_ones());
  for (uint64_t nonce : {1, 2, 1}) {
    float out[12];
    std::fill(std::begin(out), std::end(out), -1.0f);
    const int32_t hit = zq_mine_full_bonly_profile(timed.get(), nonce, out);
    EXPECT_EQ(hit, zq_mine_full_bonly(plain.get(), nonce));
    for (float ms : out) EXPECT_GE(ms, 0.0f);
    expect_sum(out, 2, 7, out[8]);
    double sum = 0;
    for (int i = 0; i <= 10; ++i) sum += out[i];
    EXPECT_NEAR(sum - out[8], out[11], 1e-3 + 1e-4 * out[11]);
  }
  EXPECT_EQ(timed.plain_b(), plain.plain_b());
  EXPECT_EQ(timed.root_b(), plain.root_b());
}

// A kernel made to take far longer than any real stage (the emulated
// device's event clock moves on; nothing sleeps) shows in the time of its
// own stage, in the sums that hold that stage, and nowhere else: an event
// recorded on the wrong side of a kernel moves the delay to another slot.
constexpr double kDelayMs = 1e6;

// The profile's kernels in launch order, each with its stage.
struct StageLaunches {
  int stage;
  uint64_t launches;
};

// Launches 1, 2, ... in order: which stage each one lies in.
std::vector<int> stage_of_each_launch(const std::vector<StageLaunches>& stages) {
  std::vector<int> out;
  for (const StageLaunches& s : stages) out.insert(out.end(), s.launches, s.stage);
  return out;
}

void expect_delay_only_in(const float* out, int stages, const std::vector<int>& holding) {
  for (int i = 0; i < stages; ++i) {
    const bool held = std::find(holding.begin(), holding.end(), i) != holding.end();
    if (held) {
      EXPECT_GE(out[i], kDelayMs) << "stage " << i;
    } else {
      EXPECT_LT(out[i], kDelayMs) << "stage " << i;
    }
  }
}

uint64_t launches_of(int device, const std::function<void()>& call) {
  const uint64_t before = norvel::emu::launch_count(device);
  call();
  return norvel::emu::launch_count(device) - before;
}

TEST_P(Benchmarks, FullProfileShowsADelayedKernelInItsOwnStage) {
  const Attempt& at = attempt();
  const int device = GetParam().device;
  Context c(GetParam(), at);
  const auto target = all_ones();
  ASSERT_EQ(zq_set_job(c.get(), at.job.job_key.data(), target.data()), 0);
  ASSERT_EQ(zq_gen_ab(c.get(), 5, 6), 0);
  Bytes32 ra{}, rb{};
  const uint64_t commit = launches_of(device, [&] { zq_commit(c.get(), at.job.job_key.data(), ra.data(), rb.data()); });
  const uint64_t search = launches_of(device, [&] { zq_run(c.get()); });
  // Generation (2 kernels), commitments, seed derivation, noise (6), search.
  const std::vector<int> stage = stage_of_each_launch({{1, 2}, {2, commit}, {3, 1}, {4, 6}, {5, search}});
  for (uint64_t launch = 1; launch <= stage.size(); ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch) + " of stage " + std::to_string(stage[launch - 1]));
    norvel::emu::delay_launch(device, launch, kDelayMs);
    float out[8];
    std::fill(std::begin(out), std::end(out), -1.0f);
    zq_mine_full_profile(c.get(), at.job.job_key.data(), 5, 6, target.data(), out);
    expect_delay_only_in(out, 8, {stage[launch - 1], 7});
  }
}

TEST_P(Benchmarks, ResidentProfileShowsADelayedKernelInItsOwnStage) {
  const int device = GetParam().device;
  Resident r(GetParam(), all_ones());
  const uint64_t search = launches_of(device, [&] { zq_run(r.get()); });
  // Rewrite, derivation, A's three noise kernels, B's three, search.
  const std::vector<int> stage =
      stage_of_each_launch({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {9, search}});
  for (uint64_t launch = 1; launch <= stage.size(); ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch) + " of stage " + std::to_string(stage[launch - 1]));
    norvel::emu::delay_launch(device, launch, kDelayMs);
    float out[12];
    std::fill(std::begin(out), std::end(out), -1.0f);
    zq_mine_full_bonly_profile(r.get(), 3, out);
    std::vector<int> holding = {stage[launch - 1], 11};
    if (stage[launch - 1] >= 2 && stage[launch - 1] <= 7) holding.push_back(8);  // all noise
    expect_delay_only_in(out, 12, holding);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Benchmarks, ::testing::Values(kVariants[0], kVariants[3]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kernel_gemm_test
