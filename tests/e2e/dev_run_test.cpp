// Runs of the built program in developer mode (no option on the command
// line) on emulated GPUs against the test pool, which verifies every proof.
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miner_process.hpp"
#include "testpool/test_pool.hpp"
#include "verdicts.hpp"
#include "base/base64.hpp"

namespace norvel::e2e {
namespace {

using namespace std::chrono_literals;
using testpool::TestPool;

// 2^229: one tile in 2^9 wins, about one hit per two attempts of 128 x 256.
const char* kEasyTarget = "862718293348820473429344482784628181556388621521298319395315527974912";
const std::vector<std::string> kShape = {"128", "256", "2048"};
// 2^250: scaled by 2^18 it passes 256 bits, so the bound is all ones and
// every tile wins.
const char* kHugeTarget = "1809251394333065553493296640760748560207343510400633813116524750123642650624";

testpool::Job dev_job(uint8_t fill, const char* target = kEasyTarget) {
  std::vector<uint8_t> header(76);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(fill + 3 * i);
  return testpool::Job{base64_encode(header), target, false};
}

size_t submissions(const TestPool& pool) {
  size_t n = 0;
  for (const auto& line : pool.request_lines()) n += line.find("\"submitPlainProof\"") != std::string::npos;
  return n;
}

class DevRun : public ::testing::Test {
 protected:
  void start_pool(const testpool::Job& job) {
    job_ = job;
    verdicts_.issue(job);
    pool_.set_job(job);
    pool_.set_submit_verdict([this](const nlohmann::json& p) { return verdicts_.judge(p); });
  }
  std::map<std::string, std::string> env(int gpus) const {
    return {{"NORVEL_EMULATED_GPUS", std::to_string(gpus)},
            {"POOL_PORT", std::to_string(pool_.port())},
            {"POOL_TLS", "0"},
            {"NORVEL_NONCE_SEED", "0x5eed"}};
  }
  // Runs the program to its end; the exit status, or none after the bound.
  std::optional<int> run(const std::map<std::string, std::string>& e, std::vector<std::string> args = kShape,
                         std::chrono::seconds bound = 300s) {
    MinerProcess miner(NORVEL_MINER, args, e);
    std::optional<int> status = miner.wait_exit(bound);
    out_ = miner.output();
    return status;
  }
  std::string pool_text() const { return "127.0.0.1:" + std::to_string(pool_.port()); }
  bool has(const std::string& text) const { return out_.find(text) != std::string::npos; }

  // Before the pool: the pool's thread judges shares until the pool is gone.
  Verdicts verdicts_;
  TestPool pool_;
  testpool::Job job_;
  std::string out_;
};

// A line that begins and ends with these texts.
bool has_line_of(const std::string& out, const std::string& begin, const std::string& end) {
  for (size_t at = out.find(begin); at != std::string::npos; at = out.find(begin, at + 1)) {
    const size_t stop = out.find('\n', at);
    if (stop != std::string::npos && out.compare(stop + 1 - end.size(), end.size(), end) == 0 &&
        stop + 1 - end.size() >= at + begin.size())
      return true;
  }
  return false;
}

struct ModeCase {
  const char* name;
  const char* variable;  // none for the resident mode
  const char* text;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class DevModeRun : public DevRun, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DevModeRun, MinesVerifiedSharesUntilTheLimit) {
  const ModeCase& c = GetParam();
  start_pool(dev_job(static_cast<uint8_t>(std::string_view(c.name).size())));
  auto e = env(1);
  e["MAX_SHARES"] = "2";
  if (c.variable) e[c.variable] = "1";
  ASSERT_EQ(run(e), 0) << out_;
  EXPECT_TRUE(has(std::string("[norvel-gpu-miner] ") + c.text + " -> pool " + pool_text() + "\n")) << out_;
  EXPECT_TRUE(has("[norvel-gpu-miner] job target=" + std::string(kEasyTarget) + " bound=target*262144 tiles=64x4\n"))
      << out_;
  EXPECT_TRUE(has("[norvel-gpu-miner] done: 2 accepted / 2 submitted in ")) << out_;
  EXPECT_EQ(count_of(out_, "submit -> \"accepted\" | accepted="), 2u) << out_;
  EXPECT_EQ(verdicts_.accepted(job_.header), 2u);
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out_;
  EXPECT_EQ(verdicts_.workers(), (std::set<std::string>{"anonymous"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DevModeRun,
    ::testing::Values(ModeCase{"cpu", "USE_CPU", "CPU"}, ModeCase{"host_noise", "HOST_NOISE", "GPU+host-noise(2b)"},
                      ModeCase{"device_noise", "DEVICE_NOISE", "GPU+device-noise(2c)"},
                      ModeCase{"full", "FULL_AB", "GPU+full(2c-3: device A/B+commit+noise)"},
                      ModeCase{"resident", nullptr, "GPU+full-bonly(2c-3: resident A, device B+commit+noise)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's workers, resident or full, mine work of their own: the pool
// refuses a proof it has accepted before.
TEST_F(DevRun, TwoGpusHandOverToTheDriver) {
  for (const char* mode : {"", "FULL_AB"}) {
    start_pool(dev_job(static_cast<uint8_t>(40 + std::string_view(mode).size())));
    auto e = env(2);
    e["MAX_SHARES"] = "2";
    e["HASHRATE_INTERVAL"] = "1";
    if (*mode) e[mode] = "";
    ASSERT_EQ(run(e), 0) << out_;
    EXPECT_TRUE(has("[norvel-gpu-miner] 2 GPU workers -> pool " + pool_text() + "\n")) << out_;
    EXPECT_TRUE(has("[norvel-gpu-miner] multi-GPU: 2 workers on devices [0, 1]")) << out_;
    EXPECT_TRUE(has("[norvel-gpu-miner] multi-GPU done: accepted=")) << out_;
    EXPECT_FALSE(has("[validate]")) << out_;
    EXPECT_GE(verdicts_.accepted(job_.header), 2u) << mode;
    EXPECT_EQ(verdicts_.rejected_total(), 0u) << out_;
    EXPECT_EQ(pool_.duplicates(), 0u) << out_;
    EXPECT_EQ(verdicts_.workers(), (std::set<std::string>{"anonymous"}));
  }
}

// No retry of a share the pool never answered: the run ends after the one
// submission, with the cause.
TEST_F(DevRun, ASubmissionThatCannotBeDeliveredEndsTheRunAtOnce) {
  start_pool(dev_job(50, kHugeTarget));
  struct Case {
    const char* name;
    testpool::Script answer;
  } cases[] = {{"closed", testpool::Script().read().close()},
               {"unreadable", testpool::Script().read().send("{\"jsonrpc\":\"2.0\",\"id\":")}};
  for (const auto& c : cases) {
    const size_t before = submissions(pool_);
    pool_.add_script(testpool::Script().respond());  // the first job
    pool_.add_script(c.answer);
    auto e = env(1);
    e["REFETCH_EVERY"] = "0";
    ASSERT_EQ(run(e), 1) << c.name << "\n" << out_;
    EXPECT_EQ(submissions(pool_) - before, 1u) << c.name;
    EXPECT_TRUE(has("\nError: submitPlainProof\n\nCaused by:\n")) << c.name << "\n" << out_;
    EXPECT_FALSE(has("submit ->")) << out_;
    EXPECT_FALSE(has("worker error")) << out_;
  }
}

// A rejection and an error answer are answers: counted as submitted, shown
// escaped, and the loop goes on.
TEST_F(DevRun, RejectionsAndErrorAnswersAreCountedAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::function<void(TestPool&)> answer;
    std::string shown;
  } cases[] = {
      {"rejection", [](TestPool& p) { p.set_submit_verdict([](const nlohmann::json&) { return "low difficulty"; }); },
       "\"low difficulty\""},
      {"error",
       [](TestPool& p) {
         p.set_answer("submitPlainProof", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"stale"}})");
       },
       R"("error: {\"code\":-1,\"message\":\"stale\"}")"}};
  for (const auto& c : cases) {
    TestPool pool;
    pool.set_job(dev_job(55, kHugeTarget));
    c.answer(pool);
    auto e = env(1);
    e["POOL_PORT"] = std::to_string(pool.port());
    e["REFETCH_EVERY"] = "0";
    MinerProcess m(NORVEL_MINER, kShape, e);
    const std::string second = "submit -> " + c.shown + " | accepted=0 submitted=2 (";
    ASSERT_TRUE(m.wait_for_text(second, 120s)) << c.name << "\n" << m.output();
    m.kill();
    EXPECT_EQ(count_of(m.output(), "submit -> " + c.shown + " | accepted=0 submitted=1 ("), 1u) << m.output();
  }
}

// A job that changes under REFETCH_EVERY: the tip line once, then shares of
// the new job, mined after the re-preparation, that verify. Both targets pass
// 2^238, and with MAX_SHARES=0 the run goes on past the default limit.
TEST_F(DevRun, RefetchedNewJobIsMinedWithVerifiedShares) {
  const testpool::Job first = dev_job(60, kHugeTarget), second = dev_job(61, kHugeTarget);
  start_pool(first);
  auto e = env(1);
  e["REFETCH_EVERY"] = "2";
  e["MAX_SHARES"] = "0";
  MinerProcess m(NORVEL_MINER, kShape, e);
  ASSERT_TRUE(verdicts_.wait_accepted(first.header, 3, 120s)) << m.output();
  verdicts_.issue(second);
  pool_.set_job(second);
  ASSERT_TRUE(m.wait_for_text("[norvel-gpu-miner] new job (tip advanced)\n", 60s)) << m.output();
  ASSERT_TRUE(verdicts_.wait_accepted(second.header, 2, 120s)) << m.output();
  ASSERT_FALSE(m.wait_exit(0ms).has_value()) << m.output();
  m.kill();
  const std::string out = m.output();
  EXPECT_NE(out.find("[norvel-gpu-miner] job target=" + std::string(kHugeTarget) + " bound=target*262144"),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, "new job (tip advanced)"), 1u) << out;
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
  EXPECT_EQ(pool_.duplicates(), 0u) << out;
  EXPECT_EQ(out.find("done:"), std::string::npos) << out;
}

// NO_SUBMIT counts hits without a read-back or a submission and prints the
// hashrate; LOG_HITS adds a line per hit. An interval that is not a number
// waits the least, as 0 does.
TEST_F(DevRun, NoSubmitCountsHitsAndPrintsTheHashrate) {
  const std::regex hashrate(R"(\[hashrate\] attempts=([0-9]+) hits=([0-9]+) window=[0-9]+\.[0-9] TH/s )"
                            R"(total=[0-9]+\.[0-9] TH/s \([0-9]+\.[0-9] att/s\)\n)");
  for (const char* interval : {"nan", "0"}) {
    for (bool log_hits : {false, true}) {
      auto e = env(1);
      e["DUMMY_JOB"] = "";  // every tile wins
      e["NO_SUBMIT"] = "";
      e["REFETCH_EVERY"] = "0";
      e["HASHRATE_INTERVAL"] = interval;
      if (log_hits) e["LOG_HITS"] = "";
      MinerProcess m(NORVEL_MINER, kShape, e);
      ASSERT_TRUE(m.wait_for([](const std::string& s) { return count_of(s, "[hashrate] ") >= 2; }, 60s))
          << interval << "\n" << m.output();
      m.kill();
      const std::string out = m.output();
      std::smatch line;
      ASSERT_TRUE(std::regex_search(out, line, hashrate)) << out;
      EXPECT_EQ(line[1].str(), line[2].str()) << out;  // a hit per attempt
      EXPECT_EQ(has_line_of(out, "[attempt#0] tile=(", ") hit, not submitted | hits=1\n"), log_hits) << out;
      EXPECT_EQ(has_line_of(out, "[attempt#1] tile=(", ") hit, not submitted | hits=2\n"), log_hits) << out;
      EXPECT_EQ(count_of(out, "submit ->"), 0u) << out;
    }
  }
  EXPECT_TRUE(pool_.connections().empty());
}

// The transcript check needs the separate search and the winner check the
// fused one, whichever search ran before them.
TEST_F(DevRun, ValidationsPassInEitherOrderOfSearches) {
  struct Case {
    std::vector<const char*> set;
  } cases[] = {{{"VALIDATE_XORED", "VALIDATE_WINNER"}},
               {{"VALIDATE_BONLY", "VALIDATE_XORED", "VALIDATE_WINNER"}},
               {{"SEPARATE_BOUND", "VALIDATE_BONLY", "VALIDATE_WINNER"}}};
  for (const auto& c : cases) {
    auto e = env(1);
    e["DUMMY_JOB"] = "";
    e["BENCH"] = "1";
    for (const char* v : c.set) e[v] = "1";
    ASSERT_EQ(run(e), 0) << out_;
    EXPECT_TRUE(has("[validate] device-noise vs host-noise: A=OK Bt=OK\n")) << out_;
    EXPECT_TRUE(has("[validate] device commitment vs host blake3: A=OK Bt=OK\n")) << out_;
    for (const char* v : c.set) {
      std::string line = v == std::string("VALIDATE_BONLY")    ? "[validate] resident incremental hashes vs host blake3: A=OK Bt=OK\n"
                         : v == std::string("VALIDATE_XORED")  ? "[validate] GPU transcript vs CPU transcript: OK (4096 words)\n"
                         : v == std::string("VALIDATE_WINNER") ? "[validate] GPU fused winner vs CPU best tile: OK (("
                                                               : "";
      if (!line.empty()) {
        EXPECT_TRUE(has(line)) << out_;
      }
    }
  }
}

TEST_F(DevRun, ChecksThatNeedAGpuFailOnTheCpu) {
  for (const char* v : {"VALIDATE_XORED", "VALIDATE_WINNER"}) {
    auto e = env(1);
    e["DUMMY_JOB"] = "";
    e["USE_CPU"] = "";
    e["VALIDATE_BONLY"] = "";  // skipped on the CPU without a line
    e[v] = "";
    ASSERT_EQ(run(e), 1) << out_;
    EXPECT_TRUE(has(std::string("Error: ") + v + " requires GPU mode\n")) << out_;
    EXPECT_FALSE(has("[validate]")) << out_;
  }
}

TEST_F(DevRun, BenchmarksPrintTheirSummary) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    const char* summary;
  } cases[] = {{{{"BENCH", "3"}}, "[bench] 3 att in "},
               {{{"BENCH", "3"}, {"FULL_AB", ""}}, "[bench] 3 att in "},
               {{{"BENCH", "3"}, {"DEVICE_NOISE", ""}}, "[bench] 3 att in "},
               {{{"BENCH", "3"}, {"USE_CPU", ""}}, "[bench] 3 att in "},
               {{{"BENCH", "10"}, {"FULL_PARALLEL", "3"}}, "[bench] 10 att in "},
               {{{"BENCH", "10"}, {"FULL_PARALLEL", "3"}, {"FULL_AB", ""}}, "[bench] 10 att in "}};
  for (const auto& c : cases) {
    auto e = env(1);
    e["DUMMY_JOB"] = "";  // every tile wins: every attempt is a hit
    for (auto [k, v] : c.set) e[k] = v;
    ASSERT_EQ(run(e), 0) << out_;
    std::string n = e["BENCH"];
    EXPECT_TRUE(has("[bench] " + n + " attempts, no submit...\n")) << out_;
    EXPECT_TRUE(has(c.summary)) << out_;
    EXPECT_TRUE(has(" TH/s | hits=" + n + "\n")) << out_;
  }
}

// The stage lines of one table, in order: (name, ms per attempt).
std::vector<std::pair<std::string, double>> stage_lines(const std::string& out, const std::string& tag) {
  const std::regex line("\\[" + tag + "\\]   (\\S+) +(-?[0-9.]+) ms/att\n");
  std::vector<std::pair<std::string, double>> stages;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    stages.emplace_back((*it)[1].str(), std::stod((*it)[2].str()));
  return stages;
}

double sum_of(const std::vector<std::pair<std::string, double>>& stages, std::initializer_list<size_t> which) {
  double sum = 0;
  for (size_t i : which) sum += stages[i].second;
  return sum;
}

// Printed with three decimals, so sums of up to ten stages agree to 0.005.
constexpr double kTableSlack = 0.01;

// BATCH and PIPELINE are the library's own runs; a profile switch takes the
// per-call loop and prints its table, whose total spans the stages before it.
TEST_F(DevRun, OneContextBenchmarkSwitches) {
  enum Table { none, measured, zeros };
  struct Case {
    std::vector<const char*> set;
    Table full, resident;
  } cases[] = {{{"BATCH"}, none, none},
               {{"PIPELINE"}, none, none},
               {{"FULL_PROFILE"}, measured, none},
               {{"BONLY_PROFILE"}, none, measured},
               {{"BATCH", "PIPELINE", "FULL_PROFILE"}, measured, none},
               {{"FULL_PROFILE", "BONLY_PROFILE"}, measured, zeros},
               {{"FULL_AB", "BONLY_PROFILE"}, none, zeros}};
  const std::vector<std::string> full_names = {"input", "gen_ab", "commit", "derive",
                                               "noise", "gemm",   "bound",  "total"};
  const std::vector<std::string> resident_names = {"b_update", "derive",    "a_uniform", "a_perm",
                                                   "a_fuse",   "b_uniform", "b_perm",    "b_fuse",
                                                   "noise_all", "gemm",     "bound",     "total"};
  for (const auto& c : cases) {
    auto e = env(1);
    e["DUMMY_JOB"] = "";  // every tile wins: every attempt is a hit
    e["BENCH"] = "3";
    for (const char* v : c.set) e[v] = "";
    ASSERT_EQ(run(e), 0) << out_;
    EXPECT_TRUE(has("[bench] 3 attempts, no submit...\n")) << out_;
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(
        out_, summary, std::regex(R"(\[bench\] 3 att in [0-9.]+s = [0-9.]+ att/s \| gen 0\.0% \(0\.00 ms/att\), )"
                                  R"(search 100\.0% \(([0-9.]+) ms/att\) \| [0-9.]+ TH/s \| hits=3\n)")))
        << out_;
    const double search_ms = std::stod(summary[1].str());

    const auto full = stage_lines(out_, "profile");
    EXPECT_EQ(has("[profile] avg CUDA event timings:\n"), c.full != none) << out_;
    if (c.full == none) {
      EXPECT_TRUE(full.empty()) << out_;
    } else {
      ASSERT_EQ(full.size(), full_names.size()) << out_;
      for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i].first, full_names[i]);
      EXPECT_GT(full[7].second, 0) << out_;
      EXPECT_NEAR(full[7].second, sum_of(full, {0, 1, 2, 3, 4, 5, 6}), kTableSlack) << out_;
      // The wall clock around each call holds the call's own events.
      EXPECT_GE(search_ms + kTableSlack, full[7].second) << out_;
    }

    const auto resident = stage_lines(out_, "bonly-profile");
    EXPECT_EQ(has("[bonly-profile] avg CUDA event timings:\n"), c.resident != none) << out_;
    if (c.resident == none) {
      EXPECT_TRUE(resident.empty()) << out_;
      continue;
    }
    ASSERT_EQ(resident.size(), resident_names.size()) << out_;
    for (size_t i = 0; i < resident.size(); ++i) EXPECT_EQ(resident[i].first, resident_names[i]);
    if (c.resident == zeros) {
      for (const auto& [name, ms] : resident) EXPECT_EQ(ms, 0) << name << "\n" << out_;
      continue;
    }
    EXPECT_GT(resident[11].second, 0) << out_;
    EXPECT_NEAR(resident[8].second, sum_of(resident, {2, 3, 4, 5, 6, 7}), kTableSlack) << out_;
    EXPECT_NEAR(resident[11].second, sum_of(resident, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}), kTableSlack) << out_;
    EXPECT_GE(search_ms + kTableSlack, resident[11].second) << out_;
  }
}

// A GPU that faults for good while mining: each failed attempt is reported
// with its CUDA error, and the third in a row ends the run with status 1;
// the shares submitted before the fault all verify.
TEST_F(DevRun, AGpuThatFaultsWhileMiningEndsTheRun) {
  start_pool(dev_job(60));
  auto e = env(1);
  e["MAX_SHARES"] = "0";
  e["REFETCH_EVERY"] = "0";
  e["NORVEL_EMULATED_STICKY_ERROR"] = "0:200";  // past the self-checks, a few attempts in
  ASSERT_EQ(run(e, kShape, 120s), 1) << out_;
  const std::string fault = " failed (device 0): CUDA error 700: an illegal memory access was encountered\n";
  EXPECT_TRUE(has("[w0 gpu0] worker error: zq_mine_full_bonly" + fault)) << out_;
  // The resident job is prepared again after a failure, and that fails too.
  EXPECT_EQ(count_of(out_, "[w0 gpu0] worker error: zq_prepare_a" + fault), 2u) << out_;
  EXPECT_EQ(count_of(out_, "worker error"), 3u) << out_;
  EXPECT_TRUE(out_.ends_with("Error: 3 failed attempts in a row\n")) << out_;
  EXPECT_GE(verdicts_.accepted(job_.header), 1u) << out_;
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out_;
}

// With two GPUs BENCH is the driver's: its start line, then the aggregate
// benchmark, and no mining run.
TEST_F(DevRun, BenchOnTwoGpusIsTheDriversBenchmark) {
  start_pool(dev_job(70));
  auto e = env(2);
  e["BENCH"] = "+2";
  ASSERT_EQ(run(e, kShape, 120s), 0) << out_;
  EXPECT_TRUE(has(" tiles=64x4\n[bench] 2 attempts/worker x 2 workers, no submit...\n[bench] 4 att (2x2) in ")) << out_;
  EXPECT_FALSE(has("submit queue cap")) << out_;
  EXPECT_FALSE(has("multi-GPU done")) << out_;
  EXPECT_EQ(verdicts_.accepted(job_.header) + verdicts_.rejected_total(), 0u) << out_;
}

TEST_F(DevRun, ShapeOutsideTheBlocksIsRefusedFirst) {
  ASSERT_EQ(run(env(1), {"64", "256", "2048"}), 1) << out_;
  EXPECT_TRUE(has("Error: shape 64x256x2048: M must be a multiple of 128")) << out_;
  EXPECT_FALSE(has("-> pool")) << out_;
}

}  // namespace
}  // namespace norvel::e2e
