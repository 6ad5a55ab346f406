#include "main/startup_retry.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "pool/runtime.hpp"
#include "base/base64.hpp"

namespace norvel {
namespace {

// A scripted pool: each call takes the next outcome; sleeps are recorded.
struct FakePool {
  std::deque<Result<void>> auth;
  std::deque<Result<MiningInfo>> info;
  std::vector<uint64_t> sleeps;
  int auth_calls = 0, info_calls = 0;

  StartupPool ops() {
    StartupPool p;
    p.authorize = [this](const std::string&, uint16_t, const std::string&,
                         const std::string&) -> asio::awaitable<Result<void>> {
      ++auth_calls;
      Result<void> r = std::move(auth.front());
      auth.pop_front();
      co_return r;
    };
    p.get_mining_info = [this](const std::string&, uint16_t) -> asio::awaitable<Result<MiningInfo>> {
      ++info_calls;
      Result<MiningInfo> r = std::move(info.front());
      info.pop_front();
      co_return r;
    };
    p.sleep_for = [this](uint64_t s) -> asio::awaitable<void> {
      sleeps.push_back(s);
      co_return;
    };
    return p;
  }
};

Error refused() { return Error("Connection refused (os error 111)").context("connect 127.0.0.1:1"); }

MiningInfo job_info(size_t header_len) {
  MiningInfo info;
  info.header_bytes.assign(header_len, 3);
  info.header_text = base64_encode(info.header_bytes);
  info.target_text = "1000";
  info.target_value = U256(1000);
  return info;
}

ProductFlags flags() {
  ProductFlags f;
  f.wallet = "abcdefghij0123456789K";
  f.worker = "rig";
  f.pool_host = "127.0.0.1";
  f.pool_port = 1;
  return f;
}

std::optional<Result<Job>> run(FakePool& pool, std::string* err_out) {
  pool::Runtime rt(1);
  testing::internal::CaptureStderr();
  StartupPool ops = pool.ops();
  ProductFlags f = flags();
  auto task = [&]() -> asio::awaitable<std::optional<Result<Job>>> { co_return co_await first_job(f, ops); };
  std::optional<Result<Job>> r = pool::run_blocking(rt.context(), task());
  *err_out = testing::internal::GetCapturedStderr();
  return r;
}

TEST(StartupRetry, OneDelaySharedByBothLoops) {
  FakePool pool;
  pool.auth = {refused(), refused(), refused(), Result<void>()};
  pool.info.push_back(Error("pool closed connection without a response"));
  pool.info.push_back(job_info(76));
  std::string err;
  auto r = run(pool, &err);
  ASSERT_TRUE(r->ok()) << r->error().chain();
  EXPECT_EQ(pool.sleeps, (std::vector<uint64_t>{2, 4, 8, 16}));
  EXPECT_EQ(pool.auth_calls, 4);  // authorization is not repeated for the job
  EXPECT_EQ(pool.info_calls, 2);
  EXPECT_EQ(r->value().target_text, "1000");
  // The retry line shows the root cause only.
  EXPECT_TRUE(err.starts_with("  pool    : unreachable (Connection refused (os error 111)); retrying in 2s...\n")) << err;
}

TEST(StartupRetry, DelayStopsGrowingAtThirty) {
  FakePool pool;
  for (int i = 0; i < 7; ++i) pool.auth.push_back(refused());
  pool.auth.push_back(Result<void>());
  pool.info.push_back(job_info(76));
  std::string err;
  ASSERT_TRUE(run(pool, &err)->ok());
  EXPECT_EQ(pool.sleeps, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(StartupRetry, RefusedWalletEndsWithItsContext) {
  FakePool pool;
  pool.auth.push_back(Error("authorize rejected"));
  std::string err;
  auto r = run(pool, &err);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().report(), "pool rejected wallet 'abcdefghij...56789K'\n\nCaused by:\n    authorize rejected");
  EXPECT_TRUE(pool.sleeps.empty());
  EXPECT_EQ(pool.info_calls, 0);
}

TEST(StartupRetry, JobFailures) {
  FakePool bad_answer;
  bad_answer.auth.push_back(Result<void>());
  bad_answer.info.push_back(Error("no result in getMiningInfo response"));
  std::string err;
  auto r = run(bad_answer, &err);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().chain(), "could not reach the pool: no result in getMiningInfo response");

  // A header of the wrong length ends start-up at once, without retry.
  FakePool short_header;
  short_header.auth.push_back(Result<void>());
  short_header.info.push_back(job_info(75));
  auto s = run(short_header, &err);
  ASSERT_FALSE(s->ok());
  EXPECT_EQ(s->error().chain(), "header parse: Expected 76 bytes, got 75");
  EXPECT_TRUE(short_header.sleeps.empty());

  // A pool message that happens to say "reset" is waited out.
  FakePool wordy;
  wordy.auth.push_back(Error("Stream RESET by peer"));
  wordy.auth.push_back(Result<void>());
  wordy.info.push_back(job_info(76));
  ASSERT_TRUE(run(wordy, &err)->ok());
  EXPECT_EQ(wordy.sleeps, (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace norvel
