/*
 * Tests WorkChannel::connect, which sends subscribe, then authorize (skipped for an empty
 * address), then getMiningInfo on one connection. It returns the channel, with its push flag, and
 * the first job. next_notify reads the lines that follow on that connection. Scripts on the
 * TestPool drive answers, pushes, pauses and closure. The helper notifications() drains
 * next_notify until it fails. The cases fix the request bytes and their order, which answers
 * connect tolerates, how lines that are not notifications are reported, and that connect's time
 * limit does not cover the wait for pushes.
 */
#include "pool/work_channel.hpp"

#include "loopback.hpp"

namespace norvel::pool {
namespace {

using namespace std::chrono_literals;
using testpool::Job;
using testpool::Script;
using testpool::TestPool;

// Request lines as the pool must receive them, byte for byte.
const std::string kSubscribe = R"({"jsonrpc":"2.0","id":4,"method":"subscribe","params":{"notify":true}})" "\n";
const std::string kGetMiningInfo = R"({"jsonrpc":"2.0","method":"getMiningInfo","params":{},"id":1})" "\n";

// Answer to getMiningInfo (id 1) carrying the sample job.
const std::string kJobAnswer = R"({"id":1,"result":)" + Job::sample().json() + "}";

// Differs from the sample only in its target, "77", so pushed jobs can be told apart from the
// fetched one.
Job other_job() {
  Job job = Job::sample();
  job.target = "77";
  return job;
}

class WorkChannelTest : public LoopbackTest {
 protected:
  using Connected = Result<std::pair<WorkChannel, MiningInfo>>;

  Connected connect(const std::string& address = "wallet") {
    return run(WorkChannel::connect("127.0.0.1", pool_.port(), address, "rig"));
  }
  // Every result of next_notify until it fails: a target text, or "-" for none.
  std::pair<std::vector<std::string>, Error> notifications(WorkChannel& channel) {
    // The loop ends only on an error, so each script fed to it must end in a closure or a failing
    // line.
    std::vector<std::string> got;
    for (;;) {
      auto n = run(channel.next_notify());
      if (!n) return {got, n.error()};
      got.push_back(*n ? (*n)->target_text : "-");
    }
  }

  TestPool pool_;
};

TEST_F(WorkChannelTest, SubscribesAuthorizesAndFetchesTheJob) {
  auto c = connect("wallet\"1");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  // The pool's default subscribe answer promises pushes.
  EXPECT_TRUE(c->first.push);
  EXPECT_EQ(c->second.target_text, Job::sample().target);
  EXPECT_EQ(pool_.request_lines(),
            (std::vector<std::string>{
                kSubscribe, R"({"jsonrpc":"2.0","id":3,"method":"authorize","params":{"address":"wallet\"1","worker":"rig"}})" "\n",
                kGetMiningInfo}));
  EXPECT_EQ(pool_.connections().size(), 1u);  // all on the one connection

  // After set_job, the next notification carries the new target.
  pool_.set_job(other_job());
  auto n = run(c->first.next_notify());
  ASSERT_TRUE(n.ok()) << n.error().chain();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->target_text, "77");
}

TEST_F(WorkChannelTest, PushIsPromisedOnlyByNotifyTrueInTheResult) {
  struct Case { std::string answer; bool push; };
  // Only the boolean true under result.notify sets push. A string "true", a bare true or a
  // subscribe error leave it false without failing connect.
  const std::vector<Case> cases = {
      {R"({"id":4,"result":{"notify":true}})", true},
      {R"({"id":4,"result":{"notify":"true"}})", false},
      {R"({"id":4,"result":true})", false},
      {R"({"id":4,"result":{"notify":false}})", false},
      {R"({"id":4,"error":{"code":-32601,"message":"method not found"}})", false},
  };
  for (const auto& c : cases) {
    pool_.set_answer("subscribe", c.answer);
    // An authorize error does not stop connect either.
    pool_.set_answer("authorize", R"({"id":3,"error":{"message":"unknown wallet"}})");
    size_t before = pool_.requests().size();
    auto r = connect();
    ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error().chain();
    EXPECT_EQ(r->first.push, c.push) << c.answer;
    EXPECT_EQ(r->second.header_text, Job::sample().header);
    // The pool keeps requests across iterations, so only the difference shows this connect's three
    // requests.
    EXPECT_EQ(pool_.requests().size() - before, 3u) << c.answer;
  }
}

TEST_F(WorkChannelTest, AnEmptyAddressSkipsAuthorize) {
  auto c = connect("");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(pool_.request_lines(),
            (std::vector<std::string>{kSubscribe, kGetMiningInfo}));
}

TEST_F(WorkChannelTest, PushesBeforeAnAnswerAreSkipped) {
  // Script: read subscribe, push, answer; respond() answers authorize; read getMiningInfo, push,
  // answer. The pushed "77" jobs must not replace the sample job.
  pool_.add_script(Script()
                       .read()
                       .push(other_job())
                       .send(R"({"id":4,"result":{"notify":true}})")
                       .respond()
                       .read()
                       .push(other_job())
                       .send(kJobAnswer)
                       .hold());
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_TRUE(c->first.push);
  EXPECT_EQ(c->second.target_text, Job::sample().target);
}

TEST_F(WorkChannelTest, ConnectFailures) {
  struct Case { Script script; std::string error; };
  std::vector<Case> cases;
  cases.push_back({Script().read().close(), "pool closed connection without a response"});
  // respond(2) answers subscribe and authorize, so the third request, getMiningInfo, gets the
  // scripted failure.
  cases.push_back({Script().respond(2).read().send(R"({"id":1,"error":{"message":"no job"}})"),
                   "no result in getMiningInfo response"});
  cases.push_back({Script().respond(2).read().send(R"({"id":1,"result":{"incomplete_header_bytes":"AAAA"}})"),
                   "missing target"});
  for (auto& c : cases) {
    pool_.add_script(c.script);
    auto r = connect();
    ASSERT_FALSE(r.ok()) << c.error;
    // Errors come back without added context, exactly as the pool or parser gave them.
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

TEST_F(WorkChannelTest, NextNotifyGivesJobsForMiningNotifyOnly) {
  // respond(3) answers all three connect requests; the following lines are read only by
  // next_notify.
  pool_.add_script(Script()
                       .respond(3)
                       .send("not json")
                       .send(R"({"id":7,"result":true})")
                       .send(R"({"method":"Mining.Notify","params":)" + Job::sample().json() + "}")
                       .send(R"({"method":7})")
                       .send("[1,2]")
                       .push(other_job())
                       .send_raw(R"({"params":)" + Job::sample().json() + R"(,"method":"mining.notify","id":null})" "\r\n")
                       .close());
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().chain();
  auto [got, error] = notifications(c->first);
  // Each non-notification line gives an empty result: bad JSON, an answer, "Mining.Notify" (the
  // match is case-sensitive), a non-string method and an array. Key order, "id":null and "\r\n" do
  // not stop a job from being read.
  EXPECT_EQ(got, (std::vector<std::string>{"-", "-", "-", "-", "-", "77", Job::sample().target}));
  EXPECT_EQ(error.chain(), "work channel closed by pool");
}

TEST_F(WorkChannelTest, BadPushesFailNextNotify) {
  struct Case { std::string line; std::string error; };
  // A notification without params, or one whose job fails to parse, fails next_notify with the
  // bare parse error.
  const std::vector<Case> cases = {
      {R"({"method":"mining.notify"})", "mining.notify without params"},
      {R"({"method":"mining.notify","params":{"incomplete_header_bytes":"AAAA"}})", "missing target"},
      {R"({"method":"mining.notify","params":{"incomplete_header_bytes":"AAA","target":1}})",
       "base64 decode header: invalid length 3: not a multiple of 4"},
  };
  for (const auto& c : cases) {
    pool_.add_script(Script().respond(3).send(c.line).hold());
    auto ch = connect();
    ASSERT_TRUE(ch.ok()) << ch.error().chain();
    auto n = run(ch->first.next_notify());
    ASSERT_FALSE(n.ok()) << c.line;
    EXPECT_EQ(n.error().chain(), c.error);
  }
}

TEST_F(WorkChannelTest, ConnectIsBoundedButTheWaitForPushesIsNot) {
  pool_.add_script(Script().respond().hold());
  // respond() answers only subscribe and hold() leaves the rest unanswered, so the 200 ms limit
  // ends connect.
  auto slow = run(WorkChannel::connect("127.0.0.1", pool_.port(), "w", "r", 200ms));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().chain(), "timed out after 200 ms");

  // The limit runs from before the third answer, so a push that follows it by
  // the limit comes after the limit has passed; the limit itself is ample for
  // three answers on loopback.
  pool_.add_script(Script().respond(3).pause(2s).push(other_job()).hold());
  // The 2 s pause comes after all three answers, so connect finishes while the push arrives only
  // after the limit has passed.
  auto c = run(WorkChannel::connect("127.0.0.1", pool_.port(), "w", "r", 2s));
  ASSERT_TRUE(c.ok()) << c.error().chain();
  auto n = run(c->first.next_notify());  // waits past the connect limit
  ASSERT_TRUE(n.ok()) << n.error().chain();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((*n)->target_text, "77");
}

}  // namespace
}  // namespace norvel::pool
