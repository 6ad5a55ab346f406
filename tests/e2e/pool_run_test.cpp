// Runs of the built program in pool mode on emulated GPUs against the test
// pool, which verifies every submitted proof from its bytes.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "miner_process.hpp"
#include "verdicts.hpp"
#include "share_verifier.hpp"
#include "testpool/test_pool.hpp"
#include "base/base64.hpp"

namespace norvel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testpool::Job;
using testpool::Script;
using testpool::TestPool;

// 2^230: one tile in 2^8 wins, about one share per attempt of 128 x 256, so
// that a run finds its shares soon also on a slow (sanitized) build.
const char* kTarget = "1725436586697640946858688965569256363112777243042596638790631055949824";

// The accepted count of the last status line, 0 before the first.
size_t last_accepted(const std::string& out) {
  size_t at = out.rfind("shares: ");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 8));
}

std::function<bool(const std::string&)> status_accepted(size_t n) {
  return [n](const std::string& s) { return last_accepted(s) >= n; };
}

Job job_with_header(uint8_t fill) {
  std::vector<uint8_t> header(76);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(fill + i);
  return Job{base64_encode(header), kTarget, false};
}

class PoolRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("norvel-e2e-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    certs_ = new testpool::TestCertificates(testpool::TestCertificates::make(*dir_));
    std::ofstream(*dir_ / "root.pem") << certs_->root_pem;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete certs_;
    delete dir_;
  }

  void start_pool(bool tls, const Job& job) {
    TestPool::Options options;
    if (tls) options.tls = certs_->valid;
    pool_ = std::make_unique<TestPool>(options);
    verdicts_.issue(job);
    pool_->set_job(job);
    pool_->set_submit_verdict([this](const nlohmann::json& p) { return verdicts_.judge(p); });
  }
  void set_job(const Job& job) {
    verdicts_.issue(job);
    pool_->set_job(job);
  }

  std::map<std::string, std::string> env(int gpus, bool tls) const {
    return {{"NORVEL_EMULATED_GPUS", std::to_string(gpus)},
            {"POOL_HOST", tls ? "localhost" : "127.0.0.1"},
            {"POOL_PORT", std::to_string(pool_->port())},
            {"POOL_TLS", tls ? "1" : "0"},
            {"NORVEL_TEST_ROOT_PEM", (*dir_ / "root.pem").string()},
            {"NORVEL_M", "128"},
            {"NORVEL_N", "256"},
            {"HASHRATE_INTERVAL", "1"},
            {"NORVEL_NONCE_SEED", "0x5eed"}};
  }

  std::unique_ptr<MinerProcess> miner(const std::map<std::string, std::string>& e,
                                      std::vector<std::string> args = {"--wallet", "w1", "--worker", "rig1"}) {
    return std::make_unique<MinerProcess>(NORVEL_E2E_MINER, args, e);
  }

  static fs::path* dir_;
  static testpool::TestCertificates* certs_;
  // Before the pool: the pool's thread judges shares until the pool is gone.
  Verdicts verdicts_;
  std::unique_ptr<TestPool> pool_;
};

fs::path* PoolRun::dir_ = nullptr;
testpool::TestCertificates* PoolRun::certs_ = nullptr;

TEST_F(PoolRun, OneGpuOverTlsEveryShareVerifiedAndAccepted) {
  Job job = job_with_header(1);
  start_pool(true, job);
  auto m = miner(env(1, true));
  ASSERT_TRUE(verdicts_.wait_accepted(job.header, 3, 120s)) << m->output();
  ASSERT_TRUE(m->wait_for(status_accepted(3), 60s)) << m->output();
  m->kill();
  std::string out = m->output();
  EXPECT_TRUE(out.starts_with("Norvel GPU miner\n  GPUs    : 1 (#0)\n  pool    : localhost:" +
                              std::to_string(pool_->port()) + " (TLS)\n  wallet  : w1\n  worker  : rig1\n"))
      << out;
  EXPECT_NE(out.find("  profile : manual NORVEL_M/N (128x256)\n  status  : mining... (press Ctrl+C to stop)\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
  EXPECT_EQ(verdicts_.workers(), (std::set<std::string>{"w1.rig1"}));
  EXPECT_EQ(count_of(out, "rejected"), 0u);
  EXPECT_EQ(count_of(out, "  ! "), 0u) << out;
}

// The Hopper variant's kernels run from their PTX by the executor on a 9.0
// GPU: the shares it finds verify. The bound allows for a sanitized build.
TEST_F(PoolRun, HopperGpuUnderThePtxExecutorSubmitsVerifiedShares) {
  Job job = job_with_header(7);
  start_pool(false, job);
  auto e = env(1, false);
  e["NORVEL_EMULATED_GPUS"] = "H100,9.0,132,80";
  e["NORVEL_EMULATED_EXEC"] = "ptx";
  auto m = miner(e);
  ASSERT_TRUE(verdicts_.wait_accepted(job.header, 2, 600s)) << m->output();
  m->kill();
  const std::string out = m->output();
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
  EXPECT_EQ(count_of(out, "  ! "), 0u) << out;
  EXPECT_EQ(count_of(out, "emulated device"), 0u) << out;  // no executor report
}

// The other variants' kernels run from their PTX by the executor, on a GPU
// of each capability they serve: the shares found verify.
class PtxPoolRun : public PoolRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(PtxPoolRun, DeviceCodeFromItsPtxSubmitsVerifiedShares) {
  Job job = job_with_header(8);
  start_pool(false, job);
  auto e = env(1, false);
  e["NORVEL_EMULATED_GPUS"] = GetParam();
  e["NORVEL_EMULATED_EXEC"] = "ptx";
  auto m = miner(e);
  ASSERT_TRUE(verdicts_.wait_accepted(job.header, 2, 600s)) << m->output();
  m->kill();
  const std::string out = m->output();
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
  EXPECT_EQ(count_of(out, "  ! "), 0u) << out;
  EXPECT_EQ(count_of(out, "emulated device"), 0u) << out;  // no executor report
}

INSTANTIATE_TEST_SUITE_P(Capabilities, PtxPoolRun,
                         ::testing::Values("RTX 4090,8.9,128,24", "A100,8.0,108,40", "RTX 3090,8.6,82,24",
                                           "RTX 5090,12.0,170,32"),
                         [](const auto& info) {
                           const std::string gpu = info.param;
                           const size_t from = gpu.find(',') + 1;
                           std::string name = gpu.substr(from, gpu.find(',', from) - from);
                           name[name.find('.')] = '_';
                           return "cc" + name;
                         });

TEST_F(PoolRun, TwoGpusShareTheJobAndShowPerGpuRates) {
  Job job = job_with_header(2);
  start_pool(true, job);
  auto m = miner(env(2, true), {"--wallet=w2", "--gpus", "0,1"});
  ASSERT_TRUE(verdicts_.wait_accepted(job.header, 4, 150s)) << m->output();
  ASSERT_TRUE(m->wait_for_text("  [gpu0:", 60s)) << m->output();
  m->kill();
  std::string out = m->output();
  EXPECT_NE(out.find("  GPUs    : 2 (#0 #1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" gpu1:"), std::string::npos) << out;
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
  EXPECT_EQ(pool_->duplicates(), 0u) << out;  // each GPU mines work of its own
}

TEST_F(PoolRun, PushedJobIsMinedAndItsSharesAreValid) {
  Job first = job_with_header(3), second = job_with_header(4);
  start_pool(false, first);
  auto m = miner(env(1, false));
  ASSERT_TRUE(m->wait_for_text("[work-channel] mining.notify push active (safety poll relaxed)\n", 60s))
      << m->output();
  ASSERT_TRUE(verdicts_.wait_accepted(first.header, 2, 120s)) << m->output();
  set_job(second);  // pushed to the subscribed work channel
  ASSERT_TRUE(m->wait_for_text("[new job]\n", 30s)) << m->output();
  // Shares of the new job start at a later attempt (a non-zero epoch); their
  // B is rebuilt from that epoch and must verify.
  ASSERT_TRUE(verdicts_.wait_accepted(second.header, 3, 120s)) << m->output();
  m->kill();
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << m->output();
}

TEST_F(PoolRun, PolledJobWhenThePoolHasNoPush) {
  Job first = job_with_header(5), second = job_with_header(6);
  start_pool(false, first);
  pool_->set_answer("subscribe", R"({"jsonrpc":"2.0","id":4,"result":{"notify":false}})");
  auto m = miner(env(1, false));
  ASSERT_TRUE(m->wait_for_text("[work-channel] pool has no mining.notify push; using polling only\n", 60s))
      << m->output();
  ASSERT_TRUE(verdicts_.wait_accepted(first.header, 1, 120s)) << m->output();
  set_job(second);
  ASSERT_TRUE(verdicts_.wait_accepted(second.header, 2, 120s)) << m->output();
  m->kill();
  EXPECT_EQ(count_of(m->output(), "[new job]"), 0u);
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << m->output();
}

TEST_F(PoolRun, RejectingPoolIsCountedAndMiningGoesOn) {
  Job job = job_with_header(7);
  start_pool(false, job);
  pool_->set_submit_verdict([](const nlohmann::json&) { return std::string("low difficulty"); });
  auto e = env(1, false);
  e["REFETCH_EVERY"] = "0";
  auto m = miner(e);
  ASSERT_TRUE(m->wait_for([](const std::string& s) { return count_of(s, "  ! share rejected by pool: low difficulty\n") >= 3; },
                          120s))
      << m->output();
  ASSERT_TRUE(m->wait_for_text(" TH/s avg | shares: 0 accepted, ", 30s)) << m->output();
  m->kill();
}

TEST_F(PoolRun, StuckPoolDropsSharesBeyondTheQueueAndNeverStopsTheGpu) {
  Job job = job_with_header(8);
  start_pool(false, job);
  // Authorization and the first job are answered; every later connection
  // (the submissions) is read and never answered.
  pool_->add_script(Script().serve());
  pool_->add_script(Script().serve());
  for (int i = 0; i < 16; ++i) pool_->add_script(Script().read().hold());
  auto e = env(1, false);
  e["REFETCH_EVERY"] = "0";
  e["NORVEL_SUBMIT_QUEUE"] = "1";
  auto m = miner(e);
  auto dropped = [](const std::string& s) {
    size_t at = s.rfind("dropped: ");
    return at == std::string::npos ? 0 : std::stoul(s.substr(at + 9));
  };
  ASSERT_TRUE(m->wait_for_text(" | queue: 1/1, dropped: ", 120s)) << m->output();
  // The worker keeps finding hits while the one admitted share hangs: the
  // dropped count grows from line to line.
  size_t first = dropped(m->output());
  ASSERT_TRUE(m->wait_for([&](const std::string& s) { return dropped(s) > first + 5; }, 60s)) << m->output();
  m->kill();
  std::string out = m->output();
  EXPECT_EQ(count_of(out, "queue: 2/"), 0u) << out;
  EXPECT_EQ(count_of(out, "net-err"), 0u) << out;
}

TEST_F(PoolRun, ClosingAndGarbageAnswersAreNetworkErrors) {
  Job job = job_with_header(9);
  start_pool(false, job);
  pool_->add_script(Script().serve());
  pool_->add_script(Script().serve());
  // The next eight connections fail: closed without an answer, or garbage.
  // One share at a time is in flight, so the first one's retry meets one of
  // them too, however often the worker finds hits.
  for (int i = 0; i < 4; ++i) {
    pool_->add_script(Script().read().close());
    pool_->add_script(Script().read().send("this is not json"));
  }
  auto e = env(1, false);
  e["REFETCH_EVERY"] = "0";
  e["NORVEL_SUBMIT_QUEUE"] = "1";
  auto m = miner(e);
  ASSERT_TRUE(m->wait_for_text("  ! submit failed (network \xe2\x80\x94 share not delivered): ", 120s))
      << m->output();
  ASSERT_TRUE(m->wait_for_text(" net-err", 30s)) << m->output();
  // Later submissions reach the pool again and are accepted.
  ASSERT_TRUE(verdicts_.wait_accepted(job.header, 1, 120s)) << m->output();
  m->kill();
}

TEST_F(PoolRun, RefusedWalletEndsWithTheReport) {
  Job job = job_with_header(10);
  start_pool(false, job);
  pool_->set_answer("authorize", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"invalid address"}})");
  auto m = miner(env(1, false), {"--wallet", "abcdefghij0123456789K"});
  auto status = m->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << m->output();
  EXPECT_EQ(*status, 1);
  std::string out = m->output();
  EXPECT_NE(out.find("Error: pool rejected wallet 'abcdefghij...56789K'\n\nCaused by:\n    invalid address\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("profile"), std::string::npos);
}

TEST_F(PoolRun, AWorkerThatCannotStartEndsTheRunWithoutHangingTheOthers) {
  Job job = job_with_header(11);
  start_pool(false, job);
  auto e = env(1, false);
  e["REFETCH_EVERY"] = "0";
  auto m = miner(e, {"--wallet", "w", "--gpus", "0,5"});  // there is no device 5
  auto status = m->wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << m->output();
  EXPECT_EQ(*status, 1);
  std::string out = m->output();
  EXPECT_NE(out.find("[w1 gpu5] worker error: zq_init failed (device 5)\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, " TH/s window "), 1u) << out;  // one status line, then the end
  EXPECT_NE(out.find("[norvel-gpu-miner] multi-GPU done: accepted="), std::string::npos) << out;
  EXPECT_NE(out.find("Error: mining stopped: a GPU worker failed\n"), std::string::npos) << out;
}

// The benchmark in place of the run: 4 attempts on each of two GPUs, nothing
// submitted. BONLY_PROFILE asks for the stage profile, which needs one GPU,
// so the aggregate benchmark runs.
TEST_F(PoolRun, BenchOnTwoGpusMeasuresAndSubmitsNothing) {
  Job job = job_with_header(14);
  start_pool(false, job);
  auto e = env(2, false);
  e["BENCH"] = "4";
  e["BONLY_PROFILE"] = "1";
  auto m = miner(e, {"--wallet", "w", "--gpus", "0,1"});
  auto status = m->wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << m->output();
  EXPECT_EQ(*status, 0);
  std::string out = m->output();
  EXPECT_NE(out.find("[bench] 4 attempts/worker x 2 workers, no submit...\n[bench] 8 att (4x2) in "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" att/s | "), std::string::npos) << out;
  EXPECT_NE(out.find(" TH/s aggregate | hits="), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "[bonly-profile]"), 0u) << out;
  EXPECT_EQ(count_of(out, " TH/s window "), 0u) << out;  // no mining run
  for (const std::string& line : pool_->request_lines()) EXPECT_EQ(line.find("submitPlainProof"), std::string::npos);
  EXPECT_EQ(verdicts_.accepted(job.header) + verdicts_.rejected_total(), 0u);
}

// The stage value of one "[bonly-profile]" line of `out`; none without one.
std::optional<double> stage_ms(const std::string& out, const std::string& label) {
  std::string head = "[bonly-profile]   " + label + std::string(9 - label.size(), ' ') + " ";
  size_t at = out.find(head);
  if (at == std::string::npos) return std::nullopt;
  size_t end = out.find(" ms/att\n", at);
  if (end == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + head.size(), end - at - head.size()));
}

TEST_F(PoolRun, BenchWithBonlyProfileOnOneGpuPrintsTheStageTable) {
  Job job = job_with_header(15);
  start_pool(false, job);
  auto e = env(1, false);
  e["BENCH"] = "3";
  e["BONLY_PROFILE"] = "";
  auto m = miner(e);
  auto status = m->wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << m->output();
  EXPECT_EQ(*status, 0);
  std::string out = m->output();
  EXPECT_NE(out.find("[bench] 3 attempts/worker x 1 workers, no submit...\n[bench] 3 att in "), std::string::npos)
      << out;
  EXPECT_NE(out.find(" TH/s aggregate | hits="), std::string::npos) << out;
  EXPECT_NE(out.find("\n[bonly-profile] avg CUDA event timings:\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "[bonly-profile]"), 13u) << out;
  const std::vector<std::string> labels = {"b_update", "derive", "a_uniform", "a_perm", "a_fuse", "b_uniform",
                                           "b_perm",   "b_fuse", "noise_all", "gemm",   "bound",  "total"};
  std::vector<double> ms;
  for (const std::string& label : labels) {
    std::optional<double> v = stage_ms(out, label);
    ASSERT_TRUE(v.has_value()) << label << "\n" << out;
    ms.push_back(*v);
  }
  // Real times in the library's order: the total spans every stage but the
  // noise sum, which covers the six noise stages again.
  double stages = 0;
  for (size_t i = 0; i < 11; ++i) stages += i == 8 ? 0 : ms[i];
  EXPECT_GT(ms[9], 0) << out;
  EXPECT_NEAR(ms[11], stages, 0.01) << out;
  EXPECT_NEAR(ms[8], ms[2] + ms[3] + ms[4] + ms[5] + ms[6] + ms[7], 0.01) << out;
  for (const std::string& line : pool_->request_lines()) EXPECT_EQ(line.find("submitPlainProof"), std::string::npos);
}

// A bench worker whose device cannot be opened, first or last in the list,
// ends the benchmark with status 1 instead of leaving the others at the
// start; the stage profile reports the device's own error.
TEST_F(PoolRun, BenchWithAGpuThatCannotStartEndsWithStatusOne) {
  struct Case {
    std::string gpus;
    bool profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0,5", false, "Error: bench worker panicked\n"},
      {"5,0", false, "Error: bench worker panicked\n"},
      {"5", true, "Error: zq_init failed (device 5)\n"},
  };
  Job job = job_with_header(16);
  start_pool(false, job);
  for (const Case& c : cases) {
    auto e = env(1, false);
    e["BENCH"] = "3";
    if (c.profile) e["BONLY_PROFILE"] = "1";
    auto m = miner(e, {"--wallet", "w", "--gpus", c.gpus});
    auto status = m->wait_exit(120s);
    ASSERT_TRUE(status.has_value()) << c.gpus << "\n" << m->output();
    EXPECT_EQ(*status, 1) << c.gpus;
    std::string out = m->output();
    EXPECT_TRUE(out.ends_with(c.error)) << out;
    EXPECT_EQ(count_of(out, " att in "), 0u) << out;
    EXPECT_EQ(count_of(out, " att ("), 0u) << out;
    if (!c.profile) {
      EXPECT_NE(out.find("bench worker error: zq_init failed (device 5)\n"), std::string::npos) << out;
    }
  }
}

// A GPU that faults for good while mining: its worker reports the CUDA error
// and gives up, and the run ends with status 1 after its end line; the
// shares submitted before the fault all verify.
TEST_F(PoolRun, AGpuThatFaultsWhileMiningEndsTheRunWithStatusOne) {
  Job job = job_with_header(13);
  start_pool(false, job);
  auto e = env(2, false);
  e["REFETCH_EVERY"] = "0";
  e["NORVEL_EMULATED_STICKY_ERROR"] = "1:2000";
  auto m = miner(e, {"--wallet", "w", "--gpus", "0,1"});
  auto status = m->wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << m->output();
  EXPECT_EQ(*status, 1);
  std::string out = m->output();
  const std::string fault = ": CUDA error 700: an illegal memory access was encountered\n";
  EXPECT_NE(out.find("[w1 gpu1] worker error: zq_mine_full_bonly failed (device 1)" + fault), std::string::npos)
      << out;
  EXPECT_NE(out.find("[w1 gpu1] worker error: 3 failed attempts in a row\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "[w0 gpu0] worker error"), 0u) << out;
  EXPECT_NE(out.find("[norvel-gpu-miner] multi-GPU done: accepted="), std::string::npos) << out;
  EXPECT_NE(out.find("Error: mining stopped: a GPU worker failed\n"), std::string::npos) << out;
  EXPECT_EQ(verdicts_.rejected_total(), 0u) << out;
}

TEST_F(PoolRun, UnreachablePoolIsRetriedAfterTheBanner) {
  uint16_t closed_port;
  {
    TestPool gone;
    closed_port = gone.port();
  }
  TestPool::Options o;
  pool_ = std::make_unique<TestPool>(o);
  auto e = env(1, false);
  e["POOL_PORT"] = std::to_string(closed_port);
  auto m = miner(e);
  ASSERT_TRUE(m->wait_for_text("s...\n", 30s)) << m->output();
  m->kill();
  std::string out = m->output();
  EXPECT_TRUE(out.starts_with("Norvel GPU miner\n")) << out;
  EXPECT_NE(out.find("  pool    : unreachable (Connection refused"), std::string::npos) << out;
  EXPECT_NE(out.find("); retrying in 2s...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("profile"), std::string::npos) << out;
}

TEST_F(PoolRun, TheShippedProgramDoesNotTrustTheTestRoot) {
  Job job = job_with_header(12);
  start_pool(true, job);
  MinerProcess m(NORVEL_MINER, {"--wallet", "w"}, env(1, true));
  ASSERT_TRUE(m.wait_for_text("retrying in 2s...\n", 30s)) << m.output();
  m.kill();
  EXPECT_NE(m.output().find("  pool    : unreachable ("), std::string::npos) << m.output();
  EXPECT_EQ(verdicts_.accepted(job.header), 0u);
}

struct CliCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::string output;
};

TEST(ProgramCli, ExitStatusAndReports) {
  std::vector<CliCase> cases = {
      {{"--help"}, {}, 0, ""},
      {{"--wallet", "w", "-h"}, {}, 0, ""},
      // No option: developer mode, here with a shape it refuses.
      {{"64", "-v"}, {}, 1,
       "Error: shape 64x512x2048: M must be a multiple of 128, N a multiple of 256 and K a multiple of 128\n"},
      {{"--bogus"}, {}, 1, "Error: unknown option '--bogus' (try --help)\n"},
      {{"--worker", "x"}, {}, 1, "Error: missing --wallet <address> (try --help)\n"},
      {{"--wallet=w", "--gpus=x"}, {}, 1, "Error: --gpus must be comma-separated device ids, e.g. 0,1\n"},
  };
  // A manual shape outside the kernel library's blocks is refused before mining.
  {
    MinerProcess m(NORVEL_MINER, {"--wallet", "w"},
                   {{"NORVEL_EMULATED_GPUS", "1"}, {"DUMMY_JOB", ""}, {"NORVEL_M", "64"}, {"NORVEL_N", "256"}});
    EXPECT_EQ(m.wait_exit(30s), 1);
    EXPECT_NE(m.output().find("Error: NORVEL_M=64 NORVEL_N=256: M must be a multiple of 128 and N a multiple of 256\n"),
              std::string::npos)
        << m.output();
  }
  for (const auto& c : cases) {
    MinerProcess m(NORVEL_MINER, c.args, c.env);
    auto status = m.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << ::testing::PrintToString(c.args);
    if (c.status == 0) {
      EXPECT_EQ(m.output(),
                "Norvel GPU miner\n\nUSAGE:\n  norvel-gpu-miner --wallet <address> [options]\n\nREQUIRED:\n"
                "  --wallet <address>    payout wallet address\n\nOPTIONS:\n"
                "  --worker <name>       worker / rig name (default: this machine's name)\n"
                "  --gpus   <list>       GPU ids to use, comma-separated, e.g. 0,1 (default: all)\n"
                "  -h, --help            show this help\n");
    } else {
      EXPECT_EQ(m.output(), c.output);
    }
  }
  // An emulation setting that does not parse is refused at start-up.
  MinerProcess bad(NORVEL_MINER, {"--wallet", "w"}, {{"NORVEL_EMULATED_GPUS", "lots"}});
  EXPECT_EQ(bad.wait_exit(30s), 1);
  EXPECT_TRUE(bad.output().starts_with("Error: NORVEL_EMULATED_GPUS does not describe emulated GPUs\n\nCaused by:"))
      << bad.output();
}

TEST(ProgramCli, DummyJobWithoutSubmitNeverContactsThePool) {
  TestPool pool;
  MinerProcess m(NORVEL_MINER, {"--wallet", "w"},
                 {{"NORVEL_EMULATED_GPUS", "1"}, {"DUMMY_JOB", ""}, {"NO_SUBMIT", ""}, {"HASHRATE_INTERVAL", "1"},
                  {"POOL_HOST", "127.0.0.1"}, {"POOL_PORT", std::to_string(pool.port())}, {"NORVEL_M", "128"},
                  {"NORVEL_N", "256"}});
  ASSERT_TRUE(m.wait_for_text("  status  : measuring raw hashrate, no submit... (press Ctrl+C to stop)\n\n", 60s))
      << m.output();
  ASSERT_TRUE(m.wait_for([](const std::string& s) { return count_of(s, " TH/s window") >= 2; }, 60s)) << m.output();
  m.kill();
  EXPECT_TRUE(pool.connections().empty());
}

}  // namespace
}  // namespace norvel::e2e
