// Runs of the built program against a pool whose answers are hostile or
// misleading: an error answer that reads as accepted, escape sequences,
// numbers no double holds, texts too long for a terminal.
#include <algorithm>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "miner_process.hpp"
#include "pool/buffered_reader.hpp"
#include "testpool/test_pool.hpp"
#include "verdicts.hpp"

namespace norvel::e2e {
namespace {

using namespace std::chrono_literals;
using testpool::Job;
using testpool::TestPool;

std::map<std::string, std::string> plain_env(const TestPool& pool) {
  return {{"NORVEL_EMULATED_GPUS", "1"}, {"POOL_HOST", "127.0.0.1"},
          {"POOL_PORT", std::to_string(pool.port())}, {"POOL_TLS", "0"},
          {"NORVEL_M", "128"}, {"NORVEL_N", "256"},
          {"HASHRATE_INTERVAL", "1"}, {"REFETCH_EVERY", "0"}};
}

// 2^226: one tile in 2^12 wins, about one share per 16 attempts of 128 x 256.
Job frequent_shares() {
  Job job = Job::sample();
  job.target = "107839786668602559178668060348078522694548577690162289924414440996864";
  return job;
}

// The longest of the lines where the miner reports what a pool answered
// ("  ! ..."); a sanitizer's report in the same output is not pool text.
std::string_view longest_report_line(std::string_view text) {
  std::string_view longest;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    if (line.starts_with("  ! ") && line.size() > longest.size()) longest = line;
    begin = end + 1;
  }
  return longest;
}

TEST(HostilePool, NumbersNoDoubleHoldsBesideTheJobDoNotStopItsMining) {
  Verdicts verdicts;  // outlives the pool whose thread judges with it
  TestPool pool;
  const Job job = frequent_shares();
  pool.set_job(job);
  verdicts.issue(job);
  pool.set_submit_verdict([&](const nlohmann::json& p) { return verdicts.judge(p); });
  pool.set_answer("getMiningInfo", R"({"jsonrpc":"2.0","id":1,"result":{"difficulty":1e400,"floor":-1e-400,"height":)" +
                                       std::string(400, '9') + R"(,"incomplete_header_bytes":")" + job.header +
                                       R"(","target":")" + job.target + R"("}})");
  MinerProcess m(NORVEL_E2E_MINER, {"--wallet", "w"}, plain_env(pool));
  bool accepted = false;
  for (int i = 0; i < 3000 && !(accepted = verdicts.accepted(job.header) >= 1); ++i) {
    std::this_thread::sleep_for(100ms);  // a bounded poll of the pool's tally
  }
  m.kill();
  EXPECT_TRUE(accepted) << m.output();
  EXPECT_EQ(verdicts.rejected_total(), 0u) << m.output();
}

TEST(HostilePool, ALongRejectionIsPrintedCutAndItsBidirectionalControlsEscaped) {
  TestPool pool;
  pool.set_job(frequent_shares());
  // U+202E as a JSON escape, U+2066 as raw UTF-8.
  const std::string tail(64 * 1024, 'x');
  const size_t text_bytes = std::string("low difficulty \u202e\u2066").size() + tail.size();
  pool.set_answer("submitPlainProof",
                  R"({"jsonrpc":"2.0","id":2,"result":"low difficulty \u202e)" "\u2066" + tail + "\"}");
  MinerProcess m(NORVEL_E2E_MINER, {"--wallet", "w"}, plain_env(pool));
  const std::string line = "  ! share rejected by pool: low difficulty \\u{202e}\\u{2066}" +
                           std::string(1000 - 15 - 8 - 8, 'x') + "\u2026 (" + std::to_string(text_bytes) + " bytes)\n";
  ASSERT_TRUE(m.wait_for([&](const std::string& s) { return count_of(s, line) >= 2; }, 300s)) << m.output().size();
  m.kill();
  const std::string out = m.output();
  EXPECT_LE(longest_report_line(out).size(), 1100u) << longest_report_line(out).substr(0, 300);
  EXPECT_EQ(count_of(out, "\u202e"), 0u);
  EXPECT_EQ(count_of(out, "\u2066"), 0u);
}

TEST(HostilePool, AnErrorAnswerIsARejectionWhateverItSays) {
  TestPool pool;
  pool.set_job(frequent_shares());
  pool.set_answer("submitPlainProof",
                  R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"share not accepted: stale\u001b[2J"}})");
  MinerProcess m(NORVEL_E2E_MINER, {"--wallet", "w", "--worker", "rig"}, plain_env(pool));
  const std::string line =
      "  ! share rejected by pool: error: {\"code\":-1,\"message\":\"share not accepted: stale\\u001b[2J\"}\n";
  ASSERT_TRUE(m.wait_for([&](const std::string& s) { return count_of(s, line) >= 2; }, 120s)) << m.output();
  ASSERT_TRUE(m.wait_for_text(" TH/s avg | shares: 0 accepted, ", 30s)) << m.output();
  m.kill();
  EXPECT_EQ(count_of(m.output(), "\x1b"), 0u);
  EXPECT_EQ(count_of(m.output(), "shares: 1 accepted"), 0u) << m.output();
}

// The peak resident size of a running process (VmHWM), in KiB; 0 when unknown.
uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// 64 submissions in flight, all answered at once with the longest line the
// miner reads, made of values the reader refuses only past its cap. A bound
// on the cost of one answer keeps the miner's peak within a few hundred MiB
// whatever the order of the answers (a 16 MiB line of zeros parsed whole cost
// over 0.5 GB each).
TEST(HostilePool, SixtyFourLongestAnswersAtOnceStayWithinTheirMemoryBound) {
  constexpr size_t kInFlight = 64;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of every touched byte roughly doubles the
  // miner's growth; still far below the gigabytes of unbounded answers.
  constexpr uint64_t kBoundKib = 1024 * 1024;
#else
  constexpr uint64_t kBoundKib = 512 * 1024;
#endif
  TestPool pool;
  Job job = Job::sample();
  job.target = "220855883097298041197912187592864814478435487109452369765200775161577472";  // 2^237: about one tile in two wins
  pool.set_job(job);
  std::string hostile = "[0";
  while (hostile.size() + 3 <= pool::kMaxLineLength) hostile += ",0";
  hostile += "]";  // with its "\n", exactly as long as a line may be
  ASSERT_EQ(hostile.size() + 1, pool::kMaxLineLength);
  pool.set_answer("submitPlainProof", hostile);
  pool.hold_submissions();
  auto env = plain_env(pool);
  env["NORVEL_SUBMIT_QUEUE"] = std::to_string(kInFlight);
  MinerProcess m(NORVEL_E2E_MINER, {"--wallet", "w"}, env);
  ASSERT_TRUE(pool.wait_for_held(kInFlight, 120s)) << m.output();
  const uint64_t before = peak_rss_kib(m.pid());
  pool.release_submissions();

  // Each of them fails twice (the retry meets the same answer) and prints one
  // line quoting the answer; the output is scanned as it grows.
  const std::string mark = "  ! submit failed (network \xe2\x80\x94 share not delivered): parse response: [0,0,";
  size_t scanned = 0, failures = 0;
  auto all_failed = [&](const std::string& s) {
    for (size_t at; (at = s.find(mark, scanned)) != std::string::npos; scanned = at + mark.size()) ++failures;
    scanned = std::max(scanned, s.size() >= mark.size() ? s.size() - mark.size() + 1 : 0);
    return failures >= kInFlight;
  };
  ASSERT_TRUE(m.wait_for(all_failed, 300s)) << failures << " failures";
  const uint64_t after = peak_rss_kib(m.pid());
  m.kill();
  ASSERT_GT(before, 0u);
  std::cout << "miner peak RSS: " << before / 1024 << " MiB with " << kInFlight << " submissions held, "
            << after / 1024 << " MiB after their answers\n";
  EXPECT_LE(after - before, kBoundKib);
  // Each line quotes the first of the answer's bytes and counts the others.
  const std::string out = m.output();
  EXPECT_NE(out.find("0,0\u2026 (" + std::to_string(16 + pool::kMaxLineLength) + " bytes): more than 4096 values\n"),
            std::string::npos);
  EXPECT_LE(longest_report_line(out).size(), 1100u) << longest_report_line(out).substr(0, 300);
}

}  // namespace
}  // namespace norvel::e2e
