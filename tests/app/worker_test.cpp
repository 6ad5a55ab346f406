// The worker on an emulated GPU that faults: failed attempts are reported
// and not counted, and the third in a row ends the worker.
#include "main/worker.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "emulated/emulated_device.hpp"
#include "gpu/gpu_miner.hpp"
#include "main/layout.hpp"

namespace norvel {
namespace {

constexpr uint64_t M = 128, N = 256, K = 2048;

size_t count_of(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

TEST(Worker, FailedAttemptsAreReportedNotCountedAndTheThirdInARowEndsIt) {
  setenv("NORVEL_EMULATED_GPUS", "2", 1);
  const Job job = dummy_job(K);
  auto layout = std::make_shared<const Layout>(*Layout::create(job.config, M, N));
  const auto target = job.scaled_target.to_le_bytes();

  // Launches of one preparation and of one resident attempt, measured on device 0.
  uint64_t prepare_launches = 0, attempt_launches = 0;
  {
    auto miner = gpu::GpuMiner::create(0, M, N, K, *layout);
    ASSERT_TRUE(miner.ok());
    uint64_t start = emu::launch_count(0);
    ASSERT_TRUE(miner->prepare_a(job.job_key, target, 1).ok());
    prepare_launches = emu::launch_count(0) - start;
    start = emu::launch_count(0);
    ASSERT_TRUE(miner->mine_full_bonly(0).ok());
    attempt_launches = emu::launch_count(0) - start;
  }
  ASSERT_GT(attempt_launches, 0u);

  // Device 1 faults at the first launch of attempt 4.
  emu::fault_after_launches(1, prepare_launches + 4 * attempt_launches);
  StartBarrier barrier(1);
  WorkerArgs w;
  w.index = 0;
  w.device = 1;
  w.m = M;
  w.n = N;
  w.k = K;
  w.no_submit = true;
  w.layout = layout;
  w.slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job));
  w.counters = std::make_shared<ShareCounters>(1);
  w.stop = std::make_shared<std::atomic<bool>>(false);
  w.barrier = &barrier;
  testing::internal::CaptureStderr();
  Result<void> r = worker_mine(w);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "3 failed attempts in a row");
  EXPECT_EQ(w.counters->attempts[0].load(), 4u);
  const std::string fault = ": CUDA error 700: an illegal memory access was encountered\n";
  EXPECT_EQ(count_of(err, "[w0 gpu1] worker error: zq_mine_full_bonly failed (device 1)" + fault), 1u) << err;
  // Its B no longer known, the worker prepares the job again, which fails too.
  EXPECT_EQ(count_of(err, "[w0 gpu1] worker error: zq_prepare_a failed (device 1)" + fault), 2u) << err;
  EXPECT_EQ(count_of(err, "worker error"), 3u) << err;
}

// Two workers mining the same job must not do the same work: each has its
// own seed, salt XOR index x 0x9E3779B97F4A7C15, and B's seed is that XOR
// 0xD1B54A32D192ED03. A share carries both: B's seed, and the A that the
// worker's seed made on the device.
TEST(Worker, SeedsOfAWorkerAndItsB) {
  EXPECT_EQ(worker_seed(0x5eed, 0), 0x5eedu);
  EXPECT_EQ(worker_seed(0x5eed, 1), 0x9e3779b97f4a22f8u);
  EXPECT_EQ(worker_seed(0x5eed, 2), 0x3c6ef372fe94a6c7u);  // the product wraps
  EXPECT_EQ(worker_seed(0xffffffffffffffff, 3), 0x255992d382208bc0u);
  EXPECT_EQ(b_seed_of(0x5eed), 0xd1b54a32d192b3eeu);

  setenv("NORVEL_EMULATED_GPUS", "2", 1);
  const Job job = dummy_job(K);  // every tile wins
  auto layout = std::make_shared<const Layout>(*Layout::create(job.config, M, N));
  auto [sender, receiver] = SubmitQueue::create(1);
  StartBarrier barrier(1);
  WorkerArgs w;
  w.index = 1;
  w.device = 0;
  w.m = M;
  w.n = N;
  w.k = K;
  w.no_submit = false;
  w.salt = 0x5eed;
  w.layout = layout;
  w.slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job));
  w.sender = std::move(sender);
  w.counters = std::make_shared<ShareCounters>(2);
  w.stop = std::make_shared<std::atomic<bool>>(false);
  w.barrier = &barrier;
  Result<void> mined;
  std::thread worker([&] { mined = worker_mine(w); });
  std::optional<SubmitMsg> share = receiver.receive();
  w.stop->store(true);
  worker.join();
  ASSERT_TRUE(mined.ok()) << mined.error().chain();
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(share->worker, 1u);
  EXPECT_EQ(share->b_seed, 0x4f82338baed8cffbu);

  auto miner = gpu::GpuMiner::create(0, M, N, K, *layout);
  ASSERT_TRUE(miner.ok());
  ASSERT_TRUE(miner->prepare_a(job.job_key, job.scaled_target.to_le_bytes(), 0x9e3779b97f4a22f8).ok());
  auto a = miner->get_plain_a();
  ASSERT_TRUE(a.ok());
  ASSERT_NE(share->a_plain, nullptr);
  EXPECT_TRUE(*share->a_plain == *a);
}

}  // namespace
}  // namespace norvel
