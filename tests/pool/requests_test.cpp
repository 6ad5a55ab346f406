/*
 * Tests the request texts and the one-shot calls rpc_call, get_mining_info, authorize and
 * submit_plain_proof against a scripted TestPool on loopback, with TLS off. Each test sets a job
 * or scripts one answer line through answer_with, then runs the coroutine through run(). It then
 * compares the result and the request lines the pool recorded. The cases fix the exact bytes sent
 * and which answer fields decide success, acceptance and the error text. They also fix which
 * failures count as transient and how send_and_read_response passes over lines that are not
 * answers.
 */
#include "pool/requests.hpp"

#include "loopback.hpp"
#include "pool/request_texts.hpp"
#include "pool/transient.hpp"

namespace norvel::pool {
namespace {

using namespace std::chrono_literals;
using testpool::Job;
using testpool::Script;
using testpool::TestPool;

// Request texts as the pool must receive them, byte for byte.
const std::string kGetMiningInfo = R"({"jsonrpc":"2.0","method":"getMiningInfo","params":{},"id":1})";
// The quote and the line feed in the arguments must arrive escaped inside the JSON strings; this
// request uses id 3.
const std::string kAuthorize =  // address wallet"1, worker rig and a line feed and 2
    R"({"jsonrpc":"2.0","method":"authorize","params":{"address":"wallet\"1","worker":"rig\n2"},"id":3})";
// The target "4242" given as text is sent as a bare JSON number, and the worker's quote is
// escaped.
const std::string kSubmit =  // worker rig"1
    R"({"jsonrpc":"2.0","method":"submitPlainProof","params":{"plain_proof":"UFJPT0Y=","mining_job":)"
    R"({"incomplete_header_bytes":"SEVBRA==","target":4242},"worker":"rig\"1"},"id":2})";

class Requests : public LoopbackTest {
 protected:
  // The pool's single answer line to whatever request comes.
  void answer_with(const std::string& line) { pool_.add_script(Script().read().send(line)); }
  // Gives "" when nothing was recorded, so a request that never came shows up as a mismatch
  // instead of an out-of-range access.
  std::string last_request() {
    auto lines = pool_.request_lines();
    return lines.empty() ? "" : lines.back();
  }

  TestPool pool_;
};

TEST(RequestTexts, HaveTheirExactBytes) {
  struct Case { std::string text; std::string bytes; };
  const Case cases[] = {
      {get_mining_info_request(), kGetMiningInfo},
      {subscribe_request(), R"({"jsonrpc":"2.0","id":4,"method":"subscribe","params":{"notify":true}})"},
      {authorize_request("wallet\"1", "rig\n2"), kAuthorize},
      {work_channel_authorize_request("w", "r"),
       R"({"jsonrpc":"2.0","id":3,"method":"authorize","params":{"address":"w","worker":"r"}})"},
      {submit_plain_proof_request("rig\"1", "UFJPT0Y=", "SEVBRA==", "4242"), kSubmit},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.bytes);
  // 61 is the length of kGetMiningInfo itself, so the request text carries no line feed; the
  // recorded lines below end in one, so it is added when sent.
  EXPECT_EQ(get_mining_info_request().size(), 61u);
  EXPECT_EQ(subscribe_request().size(), 70u);
}

// target_as_number makes the pool send the target as a JSON number; target_text must still hold
// the digits as sent.
TEST_F(Requests, GetMiningInfoFetchesAndParsesTheJob) {
  Job job = Job::sample();
  job.target = "987654321";
  job.target_as_number = true;
  pool_.set_job(job);
  auto info = run(get_mining_info("127.0.0.1", pool_.port()));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(info->header_text, job.header);
  EXPECT_EQ(info->header_bytes.size(), 76u);
  EXPECT_EQ(info->target_text, "987654321");
  EXPECT_EQ(info->target_value, U256(987654321));
  EXPECT_EQ(pool_.request_lines(), std::vector<std::string>{kGetMiningInfo + "\n"});
}

TEST_F(Requests, GetMiningInfoFailures) {
  struct Case { std::string answer; std::string error; };
  // A null result reaches parse_mining_info and fails on the header. An error answer fails
  // earlier, since it has no result. A line cut short fails in the JSON parser, whose message
  // quotes the raw line including "\r\n".
  const std::vector<Case> cases = {
      {R"({"id":1,"result":null})", "missing incomplete_header_bytes"},
      {R"({"id":1,"error":{"code":-1,"message":"busy"}})", "no result in getMiningInfo response"},
      // A push that comes first is taken as the answer.
      {R"({"method":"mining.notify","params":)" + Job::sample().json() + "}", "no result in getMiningInfo response"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AAAA","target":"-5"}})",
       "parse target: -5: a character is not in the range 0-9"},
      {"{\"id\":1,\"result\":\r", "parse response: {\"id\":1,\"result\":\r\n: "},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto r = run(get_mining_info("127.0.0.1", pool_.port()));
    ASSERT_FALSE(r.ok()) << c.answer;
    // Only the expected prefix is compared, because the parse-error case ends with the parser's
    // own detail.
    EXPECT_EQ(r.error().chain().substr(0, c.error.size()), c.error) << r.error().chain();
    EXPECT_FALSE(is_transient(r.error())) << r.error().chain();
  }
}

// The same closure that fails the call is marked transient, unlike the protocol errors above.
TEST_F(Requests, APoolThatClosesWithoutAnAnswerIsTransient) {
  pool_.add_script(Script().read().close());
  auto r = run(rpc_call("127.0.0.1", pool_.port(), get_mining_info_request()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "pool closed connection without a response");
  EXPECT_TRUE(is_transient(r.error()));
}

// The first line is returned whatever its id (9 here, while the request would use 1), and dump()
// keeps "2.50" as received.
TEST_F(Requests, RpcCallTakesTheFirstLineOnly) {
  pool_.add_script(Script().read().send(R"({"id":9,"result":[1,2.50]})").send(R"({"id":1,"result":"late"})"));
  auto r = run(rpc_call("127.0.0.1", pool_.port(), "{\"ping\":1}"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->dump(), R"({"id":9,"result":[1,2.50]})");
}

TEST_F(Requests, AuthorizeSucceedsUnlessThePoolSendsAnError) {
  struct Case { std::string answer; std::optional<std::string> error; };
  // Any answer without a non-null error succeeds, even result false. A string error.message
  // becomes the error text; any other error gives "authorize rejected".
  const std::vector<Case> cases = {
      {R"({"id":3,"result":false})", std::nullopt},
      {R"({"id":3,"result":true,"error":null})", std::nullopt},
      {R"({"id":3})", std::nullopt},
      {R"({"id":3,"error":{"code":-2,"message":"invalid address format"}})", "invalid address format"},
      {R"({"id":3,"error":{"code":-2,"message":17}})", "authorize rejected"},
      {R"({"id":3,"error":"bad"})", "authorize rejected"},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto r = run(authorize("127.0.0.1", pool_.port(), "wallet\"1", "rig\n2"));
    // Checked before the verdict so that the request bytes are verified for failing answers too.
    EXPECT_EQ(last_request(), kAuthorize + "\n");
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.answer << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r.ok()) << c.answer;
      EXPECT_EQ(r.error().chain(), *c.error);
    }
  }
}

TEST_F(Requests, SubmitPlainProofGivesTheVerdict) {
  struct Case { std::string answer; std::string text; bool accepted; };
  // The text is the result string unquoted, any other result dumped with sorted keys, or the whole
  // answer when there is no result. A non-null error replaces the text with "error: " and the
  // dumped error. accepted needs no error and a text containing lowercase "accepted" anywhere, so
  // "share not accepted, sorry" counts while "ACCEPTED" does not.
  const std::vector<Case> cases = {
      {R"({"id":2,"result":"share accepted"})", "share accepted", true},
      {R"({"id":2,"result":"share not accepted, sorry"})", "share not accepted, sorry", true},
      {R"({"id":2,"result":"ACCEPTED"})", "ACCEPTED", false},
      {R"({"id":2,"result":"accept"})", "accept", false},
      {R"({"id":2,"result":""})", "", false},
      // An error answer is a rejection whatever its text says.
      {R"({"id":2,"result":"ok","error":{"message":"stale","code":-5}})", R"(error: {"code":-5,"message":"stale"})",
       false},
      {R"({"id":2,"error":{"code":-1,"message":"share not accepted: stale"}})",
       R"(error: {"code":-1,"message":"share not accepted: stale"})", false},
      {R"({"id":2,"result":"accepted","error":"accepted"})", R"(error: "accepted")", false},
      {R"({"id":2,"result":"accepted","error":null})", "accepted", true},
      {R"({"id":2,"result":true})", "true", false},
      {R"({"id":2,"result":false,"error":null})", "false", false},
      {R"({"id":2,"result":null})", "null", false},
      {R"({"id":2,"result":{"b":1.0,"a":["accepted"]}})", R"({"a":["accepted"],"b":1.0})", true},
      {R"({"z":1,"id":2,"jsonrpc":"2.0"})", R"({"id":2,"jsonrpc":"2.0","z":1})", false},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto r = run(submit_plain_proof("127.0.0.1", pool_.port(), "rig\"1", "UFJPT0Y=", "SEVBRA==", "4242"));
    ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error().chain();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->accepted, c.accepted) << c.answer;
    EXPECT_EQ(last_request(), kSubmit + "\n");
  }
}

// The pool computes its answer from the received params; the target arrives as the number 4242, so
// it answers "rejected: low difficulty", which lacks "accepted".
TEST_F(Requests, TheTestPoolsVerdictReachesTheSubmitter) {
  pool_.set_submit_verdict([](const nlohmann::json& params) {
    return params["mining_job"]["target"] == 4242 ? "rejected: low difficulty" : "accepted";
  });
  auto r = run(submit_plain_proof("127.0.0.1", pool_.port(), "w", "UFJPT0Y=", "SEVBRA==", "4242"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->text, "rejected: low difficulty");
  EXPECT_FALSE(r->accepted);
}

TEST_F(Requests, AnAnswerOfTooManyValuesIsAParseError) {
  std::string zeros = "[0";
  // Builds [0,0,...] with kMaxJsonValues zeros, enough to exceed the parser's value limit.
  for (size_t i = 1; i < kMaxJsonValues; ++i) zeros += ",0";
  answer_with(zeros + "]");
  auto r = run(submit_plain_proof("127.0.0.1", pool_.port(), "w", "UFJPT0Y=", "SEVBRA==", "4242"));
  ASSERT_FALSE(r.ok());
  // messages() lists context and cause separately; the context quotes the whole line read, line
  // feed included.
  EXPECT_EQ(r.error().messages(), (std::vector<std::string>{"parse response: " + zeros + "]\n", "more than 4096 values"}));
}

// Lines that are not JSON, and objects carrying a method member (even a null one), are skipped.
// The first remaining object is taken as the answer whatever its id. The second call must see only
// what follows the first answer.
TEST_F(Requests, SendAndReadResponseSkipsJunkAndPushes) {
  pool_.add_script(Script()
                       .read()
                       .send("not json")
                       .push(Job::sample())
                       .send(R"({"method":null})")
                       .send(R"({"id":4,"result":{"notify":true}})")
                       .read()
                       .send(R"({"id":5})"));
  auto r = run([](uint16_t port) -> asio::awaitable<Result<std::string>> {
    auto stream = co_await connect_stream("127.0.0.1", port);
    if (!stream) co_return stream.error();
    // One BufferedReader serves both exchanges, so both share one connection and any bytes
    // buffered past the first answer stay available to the second.
    BufferedReader reader(std::move(*stream));
    auto first = co_await send_and_read_response(reader, "{\"q\":1}");
    if (!first) co_return first.error();
    auto second = co_await send_and_read_response(reader, "{\"q\":2}");
    if (!second) co_return second.error();
    co_return first->dump() + " " + second->dump();
  }(pool_.port()));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, R"({"id":4,"result":{"notify":true}} {"id":5})");
}

TEST_F(Requests, SendAndReadResponseReportsAClosedConnection) {
  // The push is skipped rather than taken as the answer, so the closure that follows is reported.
  pool_.add_script(Script().read().push(Job::sample()).close());
  auto r = run([](uint16_t port) -> asio::awaitable<Result<JsonValue>> {
    auto stream = co_await connect_stream("127.0.0.1", port);
    if (!stream) co_return stream.error();
    BufferedReader reader(std::move(*stream));
    co_return co_await send_and_read_response(reader, "{}");
  }(pool_.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "pool closed connection without a response");
}

}  // namespace
}  // namespace norvel::pool
