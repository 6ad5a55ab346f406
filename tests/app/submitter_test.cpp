#include "main/submitter.hpp"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "main/job.hpp"
#include "main/layout.hpp"
#include "main/proof_assembly.hpp"
#include "pool/runtime.hpp"

namespace norvel {
namespace {

// Answers submissions from a script, one outcome per call.
struct ScriptedPool {
  std::mutex mu;
  std::deque<Result<pool::SubmitVerdict>> answers;
  int calls = 0;
  SubmitFn fn() {
    return [this](const SubmitRequest&) -> asio::awaitable<Result<pool::SubmitVerdict>> {
      std::lock_guard lock(mu);
      ++calls;
      Result<pool::SubmitVerdict> r = std::move(answers.front());
      answers.pop_front();
      co_return r;
    };
  }
};

struct Outcome {
  uint64_t submitted, accepted, rejected, net_err, pending;
  bool stop;
  std::string err;
};

const pool::SubmitVerdict kAccepted{true, "accepted"};

Outcome run_task(std::vector<Result<pool::SubmitVerdict>> answers, bool pool_mode, uint64_t max_shares = 0,
                 uint64_t accepted_before = 0) {
  ScriptedPool pool;
  for (auto& a : answers) pool.answers.push_back(std::move(a));
  auto counters = std::make_shared<ShareCounters>(1);
  counters->pending = 1;
  counters->accepted = accepted_before;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  testing::internal::CaptureStderr();
  {
    pool::Runtime rt(1);
    pool::run_blocking(rt.context(), submit_task(SubmitRequest{}, pool.fn(), counters, stop, max_shares, pool_mode));
  }
  return {counters->submitted, counters->accepted, counters->rejected, counters->net_err, counters->pending,
          stop->load(), testing::internal::GetCapturedStderr()};
}

TEST(SubmitTask, CountsByTheVerdictAndPrintsPoolTextEscaped) {
  // The verdict decides, not the text.
  Outcome accepted = run_task({pool::SubmitVerdict{true, "ok"}}, true);
  EXPECT_EQ(accepted.accepted, 1u);
  EXPECT_EQ(accepted.rejected, 0u);
  EXPECT_EQ(accepted.err, "");
  EXPECT_EQ(run_task({kAccepted}, false).err, "  + share accepted (1)\n");

  Outcome rejected = run_task({pool::SubmitVerdict{false, "error: \"not accepted\x1b[2J\u009b\r\n\x7f\""}}, true);
  EXPECT_EQ(rejected.submitted, 1u);
  EXPECT_EQ(rejected.accepted, 0u);
  EXPECT_EQ(rejected.rejected, 1u);
  EXPECT_EQ(rejected.pending, 0u);
  EXPECT_EQ(rejected.err, "  ! share rejected by pool: error: \"not accepted\\x1b[2J\\u{9b}\\r\\n\\x7f\"\n");

  Outcome lost = run_task({Error("x"), Error("bad\x1b]0;title\x07").context("parse response: \x1b[31m\n")}, true);
  EXPECT_EQ(lost.err, "  ! submit failed (network \xe2\x80\x94 share not delivered): parse response: \\x1b[31m\\n: "
                      "bad\\x1b]0;title\\x07\n");
}

TEST(SubmitTask, OneRetryThenNetworkError) {
  Outcome retried = run_task({Error("connect x:1"), kAccepted}, true);
  EXPECT_EQ(retried.accepted, 1u);
  EXPECT_EQ(retried.net_err, 0u);
  EXPECT_EQ(retried.err, "");
  Outcome lost = run_task({Error("refused").context("connect x:1"), Error("refused").context("connect x:1")}, true);
  EXPECT_EQ(lost.net_err, 1u);
  EXPECT_EQ(lost.submitted, 0u);
  EXPECT_EQ(lost.pending, 0u);
  EXPECT_EQ(lost.err, "  ! submit failed (network \xe2\x80\x94 share not delivered): connect x:1: refused\n");
}

TEST(SubmitTask, ShareLimitSetsStop) {
  EXPECT_TRUE(run_task({kAccepted}, false, 3, 2).stop);
  EXPECT_FALSE(run_task({kAccepted}, false, 3, 0).stop);
  EXPECT_FALSE(run_task({kAccepted}, true, 0, 100).stop);
}

// Two workers' shares on one small job.
struct ProverFixture {
  static constexpr uint64_t M = 16, N = 256, K = 2048;
  std::shared_ptr<const Job> job = std::make_shared<const Job>(dummy_job(K));
  std::shared_ptr<const Layout> layout = std::make_shared<const Layout>(*Layout::create(job->config, M, N));
  MatrixPtr a0 = matrix(1), a1 = matrix(2);

  static MatrixPtr matrix(uint64_t seed) {
    auto a = std::make_shared<std::vector<int8_t>>(M * K);
    generate_matrix(*a, seed);
    return a;
  }
  SubmitMsg share(MatrixPtr a, uint64_t worker, uint64_t attempt) const {
    SubmitMsg s;
    s.a_plain = std::move(a);
    s.job = job;
    s.worker = worker;
    s.attempt = attempt;
    s.b_seed = 100 + worker;
    s.epoch = 0;
    s.row_tile = 1;
    s.col_tile = 2;
    return s;
  }
  // The proof from the plain matrices, as developer mode builds it.
  std::string direct(const SubmitMsg& s) const {
    BRebuildCache fresh(N * K);
    const auto& b = fresh.rebuild(0, job->job_key, s.b_seed, s.epoch, s.attempt);
    std::span<const int8_t> b_view(reinterpret_cast<const int8_t*>(b.data()), b.size());
    return *plain_proof_to_base64(build_proof(*s.a_plain, b_view, *job, *layout, 1, 2, M, N, K));
  }
};

TEST(ShareProver, ReusesTheTreeOfTheSameABufferOnly) {
  ProverFixture f;
  ShareProver prover(f.M, f.N, f.K, f.layout);
  std::vector<SubmitMsg> shares = {f.share(f.a0, 0, 3), f.share(f.a0, 0, 9), f.share(f.a1, 1, 4),
                                   f.share(f.a0, 0, 12)};
  std::vector<uint64_t> trees;
  for (const auto& s : shares) {
    EXPECT_EQ(*prover.prove(s), f.direct(s)) << s.worker << " " << s.attempt;
    trees.push_back(prover.a_trees_built());
  }
  EXPECT_EQ(trees, (std::vector<uint64_t>{1, 1, 2, 3}));
  // Equal contents in another buffer are not the same A.
  auto copy = std::make_shared<const std::vector<int8_t>>(*f.a0);
  EXPECT_EQ(*prover.prove(f.share(copy, 0, 13)), f.direct(f.share(copy, 0, 13)));
  EXPECT_EQ(prover.a_trees_built(), 4u);
}

TEST(ShareProver, CarriedBIsUsedAsItIs) {
  ProverFixture f;
  ShareProver prover(f.M, f.N, f.K, f.layout);
  SubmitMsg s = f.share(f.a0, 0, 0);
  s.b_plain = std::vector<int8_t>(f.N * f.K, 5);
  std::string want =
      *plain_proof_to_base64(build_proof(*f.a0, *s.b_plain, *f.job, *f.layout, 1, 2, f.M, f.N, f.K));
  EXPECT_EQ(*prover.prove(s), want);
}

TEST(Submitter, DiscardsAfterStopAndEndsWhenTheQueueCloses) {
  ProverFixture f;
  ScriptedPool pool;
  for (int i = 0; i < 2; ++i) pool.answers.push_back(kAccepted);
  auto counters = std::make_shared<ShareCounters>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  SubmitterConfig cfg{"h", 1, std::make_shared<const std::string>("w.r"), f.M, f.N, f.K, 0, true, f.layout};
  pool::Runtime rt(2);
  {
    auto [tx, rx] = SubmitQueue::create(4);
    for (uint64_t a : {1, 2}) {
      SubmitMsg s = f.share(f.a0, 0, a);
      counters->pending += 1;
      ASSERT_EQ(tx.try_send(s), OfferResult::taken);
    }
    tx.reset();  // closed: the submitter ends after the two shares
    submitter(std::move(rx), cfg, rt.context(), counters, stop, pool.fn());
  }
  // The submissions run on the runtime's threads; a bound for a loaded machine.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (counters->pending.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counters->accepted.load(), 2u);
  EXPECT_EQ(counters->pending.load(), 0u);

  // Once stop is set, the first share taken is discarded and the rest stay.
  auto [tx, rx] = SubmitQueue::create(4);
  for (uint64_t a : {3, 4}) {
    SubmitMsg s = f.share(f.a0, 0, a);
    counters->pending += 1;
    ASSERT_EQ(tx.try_send(s), OfferResult::taken);
  }
  stop->store(true);
  submitter(std::move(rx), cfg, rt.context(), counters, stop, pool.fn());
  EXPECT_EQ(counters->pending.load(), 1u);
  EXPECT_EQ(pool.calls, 2);
  // The receiver is gone: the queue is closed for the workers.
  SubmitMsg late = f.share(f.a0, 0, 5);
  EXPECT_EQ(tx.try_send(late), OfferResult::closed);
}

// A broken invariant in the submitter ends the run as a failure, not only
// the thread: the queue closes for the workers, and the failed and stop flags
// are set so that the driver ends with an error.
TEST(Submitter, ABrokenInvariantAtTheThreadBoundaryFailsTheRun) {
  ProverFixture f;
  ScriptedPool pool;
  auto counters = std::make_shared<ShareCounters>(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  SubmitterConfig cfg{"h", 1, std::make_shared<const std::string>("w.r"), f.M, f.N, f.K, 0, true, f.layout};
  pool::Runtime rt(1);
  auto [tx, rx] = SubmitQueue::create(4);
  SubmitMsg bad = f.share(f.a0, 0, 1);
  bad.row_tile = f.layout->row_bases.size();
  counters->pending += 1;
  ASSERT_EQ(tx.try_send(bad), OfferResult::taken);
  testing::internal::CaptureStderr();
  submitter_thread(std::move(rx), cfg, rt.context(), counters, stop, failed, pool.fn());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[submitter] row tile index outside the layout\n");
  EXPECT_TRUE(failed->load());
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(pool.calls, 0);
  SubmitMsg late = f.share(f.a0, 0, 2);
  EXPECT_EQ(tx.try_send(late), OfferResult::closed);
}

TEST(SubmitQueue, BoundedAndClosing) {
  auto [tx, rx] = BoundedQueue<int>::create(2);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(tx.try_send(a), OfferResult::taken);
  EXPECT_EQ(tx.try_send(b), OfferResult::taken);
  EXPECT_EQ(tx.try_send(c), OfferResult::full);
  EXPECT_EQ(c, 3);  // a refused item stays with the sender
  auto tx2 = tx;
  tx.reset();
  EXPECT_EQ(rx.receive(), 1);
  tx2.reset();  // every sender gone: what is left is still delivered, then none
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(BoundedQueue<int>::create(0).first.try_send(a), OfferResult::taken);
}

TEST(SubmitQueue, CapacityFromTheEnvironment) {
  for (auto [text, cap] : {std::pair{"0", 1}, {"+8", 8}, {" 8", 64}, {"8 ", 64}, {"-1", 64}, {"abc", 64}, {"", 64}}) {
    setenv("NORVEL_SUBMIT_QUEUE", text, 1);
    EXPECT_EQ(submit_queue_cap(), static_cast<uint64_t>(cap)) << text;
  }
  unsetenv("NORVEL_SUBMIT_QUEUE");
  EXPECT_EQ(submit_queue_cap(), 64u);
}

TEST(Admission, NeverPassesTheBound) {
  std::atomic<uint64_t> pending{0};
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (admit_share(pending, 5)) {
          admitted.fetch_add(1);
          EXPECT_LE(pending.load(), 5u);
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(pending.load(), 5u);
}

}  // namespace
}  // namespace norvel
