// Runs of the built program in developer mode (no option on the command
// line) on emulated GPUs against the test pool, which verifies every proof.
#include <map>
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

  TestPool pool_;
  Verdicts verdicts_;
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

TEST_F(DevRun, ShapeOutsideTheBlocksIsRefusedFirst) {
  ASSERT_EQ(run(env(1), {"64", "256", "2048"}), 1) << out_;
  EXPECT_TRUE(has("Error: shape 64x256x2048: M must be a multiple of 128")) << out_;
  EXPECT_FALSE(has("-> pool")) << out_;
}

}  // namespace
}  // namespace norvel::e2e
