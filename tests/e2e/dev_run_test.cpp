// Runs of the built program in developer mode (no option on the command
// line) on emulated GPUs against the test pool, which verifies every proof.
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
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

testpool::Job dev_job(uint8_t fill) {
  std::vector<uint8_t> header(76);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(fill + 3 * i);
  return testpool::Job{base64_encode(header), kEasyTarget, false};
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

TEST_F(DevRun, TwoGpusHandOverToTheDriver) {
  start_pool(dev_job(40));
  auto e = env(2);
  e["MAX_SHARES"] = "2";
  e["HASHRATE_INTERVAL"] = "1";
  ASSERT_EQ(run(e), 0) << out_;
  EXPECT_TRUE(has("[norvel-gpu-miner] 2 GPU workers -> pool " + pool_text() + "\n")) << out_;
  EXPECT_TRUE(has("[norvel-gpu-miner] multi-GPU: 2 workers on devices [0, 1]")) << out_;
  EXPECT_TRUE(has("[norvel-gpu-miner] multi-GPU done: accepted=")) << out_;
  EXPECT_FALSE(has("[validate]")) << out_;
  EXPECT_GE(verdicts_.accepted(job_.header), 2u);
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out_;
  EXPECT_EQ(verdicts_.workers(), (std::set<std::string>{"anonymous"}));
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
