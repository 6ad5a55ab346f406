// Runs of the multi-GPU driver on emulated GPUs that must fail, and neither
// abort the process nor end as a success: a thread the system refuses, and
// workers that all end through broken invariants.
#include "main/run_multi.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

#include "main/job.hpp"
#include "main/layout.hpp"
#include "pool/runtime.hpp"
#include "testpool/test_pool.hpp"

namespace norvel {
namespace {

constexpr uint64_t M = 128, N = 256, K = 2048;

const std::string kRefused = std::make_error_code(std::errc::resource_unavailable_try_again).message();

// A developer-mode run of two GPUs on the dummy job, without submissions.
RunMultiArgs two_gpu_run(uint16_t port) {
  setenv("NORVEL_EMULATED_GPUS", "2", 1);
  setenv("POOL_TLS", "0", 1);
  RunMultiArgs args;
  args.devices = {0, 1};
  args.host = "127.0.0.1";
  args.port = port;
  args.job = dummy_job(K);
  args.login = std::make_shared<const std::string>("anonymous");
  args.layout = std::make_shared<const Layout>(*Layout::create(args.job.config, M, N));
  args.m = M;
  args.n = N;
  args.k = K;
  args.interval = 1;
  args.no_submit = true;
  args.pool_mode = false;
  return args;
}

// Refuses the nth start from now (1 = the next) as a system out of threads
// would, and counts every start asked for.
ThreadStart refusing(int nth, std::shared_ptr<std::atomic<int>> asked) {
  return [nth, asked](std::function<void()> body) {
    if (++*asked == nth) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

Result<void> run(RunMultiArgs args, std::string& err) {
  pool::Runtime rt(2);
  testing::internal::CaptureStderr();
  Result<void> r = pool::run_blocking(rt.context(), run_multi(std::move(args), rt.context()));
  err = testing::internal::GetCapturedStderr();
  return r;
}

// Threads start in the order coordinator, submitter, worker 0, worker 1.
// Whichever is refused, those already started are stopped and joined (a
// joinable thread left behind would end the process), workers waiting at the
// start barrier are released, and no later thread is asked for.
TEST(RunMulti, AThreadThatCannotStartEndsTheRunWithItsError) {
  testpool::TestPool pool;
  struct Case {
    int nth;
    const char* what;
  } cases[] = {{1, "coordinator"}, {2, "submitter"}, {3, "worker"}, {4, "worker"}};
  for (const auto& c : cases) {
    RunMultiArgs args = two_gpu_run(pool.port());
    args.refetch_every = 4;
    auto asked = std::make_shared<std::atomic<int>>(0);
    args.start_thread = refusing(c.nth, asked);
    std::string err;
    Result<void> r = run(std::move(args), err);
    ASSERT_FALSE(r.ok()) << c.nth;
    EXPECT_EQ(r.error().chain(), std::string("cannot start the ") + c.what + " thread: " + kRefused) << c.nth;
    EXPECT_EQ(asked->load(), c.nth);
    EXPECT_EQ(err.find("multi-GPU done"), std::string::npos) << err;
    EXPECT_EQ(err.find("TH/s"), std::string::npos) << err;
  }
}

// The aggregate benchmark's workers wait at a barrier of their own.
TEST(RunMulti, ABenchWorkerThatCannotStartEndsTheBenchmarkWithItsError) {
  RunMultiArgs args = two_gpu_run(1);
  auto asked = std::make_shared<std::atomic<int>>(0);
  args.start_thread = refusing(2, asked);
  setenv("BENCH", "3", 1);
  std::string err;
  Result<void> r = run(std::move(args), err);
  unsetenv("BENCH");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "cannot start the bench worker thread: " + kRefused);
  EXPECT_EQ(err.find("[bench] 6 att"), std::string::npos) << err;
}

// One worker's broken invariant leaves the others mining; when none is left
// the run ends as failed rather than printing idle status lines for ever.
TEST(RunMulti, EveryWorkerEndedByABrokenInvariantFailsTheRun) {
  RunMultiArgs args = two_gpu_run(1);
  args.m = 2 * M;  // the layout's maps no longer fit the shape
  std::string err;
  Result<void> r = run(std::move(args), err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "mining stopped: a GPU worker failed");
  EXPECT_NE(err.find("[w0 gpu0] ro2ri must have length M\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[w1 gpu1] ro2ri must have length M\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[norvel-gpu-miner] multi-GPU done: "), std::string::npos) << err;
}

}  // namespace
}  // namespace norvel
