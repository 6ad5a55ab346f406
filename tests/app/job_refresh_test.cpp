/*
 * Tests JobSlot, publish_job, work_channel and coordinator against an in-process TestPool that
 * speaks plain TCP. JobSlot holds the current job behind a shared pointer, and replacements are
 * decided by job_key. work_channel keeps a connection open for pushed jobs and backs off between
 * connections, while coordinator polls getMiningInfo on a tick schedule. RefreshClock injects the
 * tick callback and the back-off sleep, so tests count ticks and sleeps instead of waiting, and a
 * shared stop flag set from those hooks ends each task.
 */
#include "main/job_refresh.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "pool/runtime.hpp"
#include "testpool/test_pool.hpp"
#include "base/base64.hpp"

namespace norvel {
namespace {

using namespace std::chrono_literals;
using testpool::Script;
using testpool::TestPool;

// The test pool here speaks plain TCP.
const bool kPlainTcp = [] { return setenv("POOL_TLS", "0", 1) == 0; }();

// The header is 76 copies of one byte, encoded in base64. A different fill byte gives a different
// header, and so a different job_key, which lets each test tell jobs apart.
testpool::Job pool_job(uint8_t fill) {
  std::vector<uint8_t> header(76, fill);
  return {base64_encode(header), "1000", false};
}

// Builds the client-side Job from a pool job, the same way a fetched job would be built, so its
// job_key can be compared with the slot's.
Job job_of(const testpool::Job& j) {
  MiningInfo info;
  info.header_bytes = *base64_decode(j.header);
  info.header_text = j.header;
  info.target_text = j.target;
  info.target_value = U256(1000);
  return *setup_job(std::move(info), 2048);
}

// publish_job replaces the slot only for a new key, and if_changed returns null while the key
// equals the one given. replace_if_unchanged(expected, job) succeeds only when the current key is
// still expected and job brings a different key. With b current, (a, c) fails on the first rule,
// (b, b) fails on the second, and (b, c) succeeds.
TEST(JobSlot, PublishAndConditionalReplace) {
  Job a = job_of(pool_job(1)), b = job_of(pool_job(2)), c = job_of(pool_job(3));
  JobSlot slot(std::make_shared<const Job>(a));
  JobPtr held = slot.current();
  Job same_key = a;
  same_key.target_text = "other";
  publish_job(slot, same_key);  // same key: nothing changes
  EXPECT_EQ(slot.current(), held);
  EXPECT_EQ(slot.if_changed(a.job_key), nullptr);
  publish_job(slot, b);
  EXPECT_EQ(slot.current()->job_key, b.job_key);
  EXPECT_EQ(held->job_key, a.job_key);  // the old job lives on with its holder
  // A poll that started on job a finds b published meanwhile: dropped.
  EXPECT_FALSE(slot.replace_if_unchanged(a.job_key, c));
  EXPECT_FALSE(slot.replace_if_unchanged(b.job_key, b));
  EXPECT_TRUE(slot.replace_if_unchanged(b.job_key, c));
  EXPECT_EQ(slot.if_changed(a.job_key)->job_key, c.job_key);
}

// The work-channel task against the test pool, with sleeps recorded instead
// of waited; the clock ends the task after `stop_after` back-offs.
struct ChannelRun {
  // The back-off lengths that work_channel asked for, in order, in seconds.
  std::vector<uint64_t> sleeps;
  std::string err;
  // The push flag as the task left it when it returned.
  bool push_after = true;
  std::function<void()> at_sleep = [] {};  // runs at each back-off, before it is counted

  void run(TestPool& pool, std::shared_ptr<JobSlot> slot, size_t stop_after) {
    auto push = std::make_shared<std::atomic<bool>>(false);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Ticks do nothing here. Each sleep runs at_sleep, records its length and sets stop once
    // stop_after sleeps have been seen, so the task returns without any real waiting.
    RefreshClock clock{[] {}, [&, stop](uint64_t s) -> asio::awaitable<void> {
                         at_sleep();
                         sleeps.push_back(s);
                         if (sleeps.size() >= stop_after) stop->store(true);
                         co_return;
                       }};
    pool::Runtime rt(2);
    // Captures stderr so tests can compare the channel's log lines exactly.
    testing::internal::CaptureStderr();
    auto task = [&]() -> asio::awaitable<int> {
      co_await work_channel("127.0.0.1", pool.port(), "w", "rig", 2048, slot, push, stop, clock);
      co_return 0;
    };
    pool::run_blocking(rt.context(), task());
    err = testing::internal::GetCapturedStderr();
    push_after = push->load();
  }
};

// The first connection answers three requests and closes. The second also pushes a valid job, a
// job with a bad header and the valid job again, then closes. Both back-offs are 2 seconds. The
// slot ends on the pushed job, and the push flag is false once the task has ended.
TEST(WorkChannel, PushesArePublishedAndClosedChannelsReconnectFromTwoSeconds) {
  TestPool pool;
  testpool::Job first = pool_job(1), pushed = pool_job(2), bad = pool_job(3);
  // One byte short of the 76-byte headers that pool_job builds.
  bad.header = base64_encode(std::vector<uint8_t>(75, 3));
  pool.set_job(first);
  pool.add_script(Script().respond(3).close());
  pool.add_script(Script().respond(3).push(pushed).push(bad).push(pushed).pause(200ms).close());
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  ChannelRun r;
  r.run(pool, slot, 2);
  EXPECT_EQ(r.sleeps, (std::vector<uint64_t>{2, 2}));  // back to 2 after each connection with push
  EXPECT_EQ(r.err,
            "[work-channel] mining.notify push active (safety poll relaxed)\n"
            "[new job]\n[new job]\n");  // the 75-byte header is dropped without a line
  EXPECT_EQ(slot->current()->job_key, job_of(pushed).job_key);
  EXPECT_FALSE(r.push_after);
}

TEST(WorkChannel, TransientFailuresBackOffAndOthersGiveUp) {
  uint16_t closed;
  {
    // Destroying the pool at the end of this block leaves a port that nobody listens on.
    TestPool gone;
    closed = gone.port();
  }
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  {
    // Nobody listens: every connect is refused, which is transient.
    auto push = std::make_shared<std::atomic<bool>>(false);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<uint64_t> sleeps;
    RefreshClock clock{[] {}, [&](uint64_t s) -> asio::awaitable<void> {
                         sleeps.push_back(s);
                         if (sleeps.size() >= 6) stop->store(true);
                         co_return;
                       }};
    pool::Runtime rt(1);
    auto task = [&]() -> asio::awaitable<int> {
      co_await work_channel("127.0.0.1", closed, "w", "rig", 2048, slot, push, stop, clock);
      co_return 0;
    };
    pool::run_blocking(rt.context(), task());
    // Refused connects double the back-off from 2 seconds and cap it at 30: 2, 4, 8, 16, then 32
    // capped to 30, twice.
    EXPECT_EQ(sleeps, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30}));
  }
  {
    TestPool pool;
    // An error answer with no result ends the channel at once, with no back-off, and the miner
    // keeps polling.
    pool.set_answer("getMiningInfo", R"({"jsonrpc":"2.0","id":1,"error":"busy"})");
    ChannelRun r;
    r.run(pool, slot, 100);
    EXPECT_TRUE(r.sleeps.empty());
    EXPECT_EQ(r.err, "[work-channel] giving up on push (no result in getMiningInfo response); using polling only\n");
  }
  {
    TestPool pool;
    // A subscribe answered with a plain true means the pool offers no push, and the push flag
    // stays false.
    pool.set_answer("subscribe", R"({"jsonrpc":"2.0","id":4,"result":true})");
    ChannelRun r;
    r.run(pool, slot, 100);
    EXPECT_EQ(r.err, "[work-channel] pool has no mining.notify push; using polling only\n");
    EXPECT_FALSE(r.push_after);
  }
}

// The first connection sends a notify with a header but no target, then holds the connection open.
// The client must close it before backing off. The slot keeps the polled job 1, not the pushed
// header's job 2.
TEST(WorkChannel, APushWithoutTargetClosesTheChannelBeforeTheBackOffAndReconnects) {
  TestPool pool;
  pool.set_job(pool_job(1));
  const std::string header = pool_job(2).header;
  pool.add_script(Script().respond(3).send(R"({"method":"mining.notify","params":{"incomplete_header_bytes":")" +
                                           header + R"("}})").hold());
  pool.add_script(Script().respond(3).close());
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  ChannelRun r;
  std::vector<size_t> closed_at_sleep;
  r.at_sleep = [&] {
    // The pool holds its side open: only the client can have closed the
    // connection.
    const size_t expected = closed_at_sleep.size() + 1;
    // Records 0 when the wait times out, so the vector shows which back-off came before its close.
    closed_at_sleep.push_back(pool.wait_for_closed(expected, 30s) ? expected : 0);
  };
  r.run(pool, slot, 2);
  EXPECT_EQ(r.err, "[work-channel] mining.notify push active (safety poll relaxed)\n");
  EXPECT_EQ(closed_at_sleep, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(pool.connections().size(), 2u);  // reconnected after the push without target
  EXPECT_EQ(slot->current()->job_key, job_of(pool_job(1)).job_key);
}

// With no push, the first poll follows two ticks. Stopping at the third tick, during the second
// wait, leaves exactly one request.
TEST(Coordinator, PollsEveryTwoTicksAndReplacesOnANewKey) {
  TestPool pool;
  testpool::Job served = pool_job(5);
  pool.set_job(served);
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto push = std::make_shared<std::atomic<bool>>(false);
  int ticks = 0;
  // Ends after the second poll's wait has begun.
  RefreshClock clock{[&] {
                       if (++ticks == 3) stop->store(true);
                     },
                     nullptr};
  pool::Runtime rt(1);
  // coordinator runs on the calling thread and returns once it sees stop.
  coordinator("127.0.0.1", pool.port(), 2048, slot, rt.context(), stop, push, clock);
  EXPECT_EQ(slot->current()->job_key, job_of(served).job_key);
  EXPECT_EQ(pool.request_lines().size(), 1u);  // one poll after two one-second ticks
}

// While the work channel holds a push, polls are 45 ticks apart.
TEST(Coordinator, WaitsFortyFiveTicksWhilePushIsActive) {
  TestPool pool;
  pool.set_job(pool_job(6));
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto push = std::make_shared<std::atomic<bool>>(true);
  int ticks = 0;
  size_t polls_in_first_wait = 0;
  RefreshClock clock{[&] {
                       if (++ticks == 45) polls_in_first_wait = pool.request_lines().size();
                       if (ticks == 46) stop->store(true);  // the second wait has begun
                     },
                     nullptr};
  pool::Runtime rt(1);
  coordinator("127.0.0.1", pool.port(), 2048, slot, rt.context(), stop, push, clock);
  EXPECT_EQ(polls_in_first_wait, 0u);
  EXPECT_EQ(ticks, 46);
  EXPECT_EQ(pool.request_lines().size(), 1u);
  EXPECT_EQ(slot->current()->job_key, job_of(pool_job(6)).job_key);
}

// A stop seen at a tick ends the wait there, without a poll.
TEST(Coordinator, StopDuringAWaitEndsItAtTheNextTick) {
  TestPool pool;
  for (auto [push_active, stop_at] : {std::pair{false, 1}, std::pair{true, 30}}) {
    auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto push = std::make_shared<std::atomic<bool>>(push_active);
    int ticks = 0;
    RefreshClock clock{[&, stop_at = stop_at] {
                         if (++ticks == stop_at) stop->store(true);
                       },
                       nullptr};
    pool::Runtime rt(1);
    coordinator("127.0.0.1", pool.port(), 2048, slot, rt.context(), stop, push, clock);
    EXPECT_EQ(ticks, stop_at);
  }
  EXPECT_TRUE(pool.request_lines().empty());
}

// A job published while the poll was out is newer than the poll's answer.
TEST(Coordinator, APollAnsweredAfterTheSlotChangedIsDropped) {
  TestPool pool;
  pool.set_job(pool_job(5));
  pool.hold_requests("getMiningInfo");
  auto slot = std::make_shared<JobSlot>(std::make_shared<const Job>(job_of(pool_job(9))));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto push = std::make_shared<std::atomic<bool>>(false);
  int ticks = 0;
  RefreshClock clock{[&] {
                       if (++ticks == 3) stop->store(true);
                     },
                     nullptr};
  pool::Runtime rt(1);
  // coordinator runs on its own thread because this thread must publish while the poll is held.
  std::thread polling([&] { coordinator("127.0.0.1", pool.port(), 2048, slot, rt.context(), stop, push, clock); });
  ASSERT_TRUE(pool.wait_for_held(1, 60s));
  const Job pushed = job_of(pool_job(7));
  publish_job(*slot, pushed);
  pool.release_submissions();
  polling.join();
  EXPECT_EQ(ticks, 3);  // the poll was answered
  EXPECT_EQ(slot->current()->job_key, pushed.job_key);
}

}  // namespace
}  // namespace norvel
