/*
 * Exercises the pool client's network layer against a local TestPool that plays a Script of what
 * to send. connect_first and connect_stream walk the resolved addresses and wrap refusals and
 * lookup failures under a connect context. BufferedReader splits the stream into lines under a
 * length bound and a UTF-8 check. rpc_call and get_mining_info run requests with deadlines.
 * Coroutines are driven to completion through run, or through co_spawn on runtime_.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "loopback.hpp"
#include "pool/buffered_reader.hpp"
#include "pool/host_lookup.hpp"
#include "pool/requests.hpp"
#include "pool/transient.hpp"

namespace norvel::pool {
namespace {

using namespace std::chrono_literals;
using testpool::Script;
using testpool::TestPool;
using asio::ip::tcp;

tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

int int_option(tcp::socket& s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(s.native_handle(), level, name, &v, &len);
  return v;
}

class Connection : public LoopbackTest {
 protected:
  // Connects to the pool and reads lines until the end of the stream (or an
  // error, which ends the list).
  struct Lines {
    std::vector<std::string> lines;
    std::optional<Error> error;
  };
  // Reads until read_line returns 0, which marks a clean end of stream; a connect or read error
  // ends the loop and is stored beside the lines already read, so tests check both what arrived
  // and how it ended.
  Lines read_all(uint16_t port, size_t max_length = kMaxLineLength) {
    return run([](uint16_t port, size_t max_length) -> asio::awaitable<Lines> {
      Lines out;
      auto stream = co_await connect_stream("127.0.0.1", port);
      if (!stream) {
        out.error = stream.error();
        co_return out;
      }
      BufferedReader reader(std::move(*stream));
      for (;;) {
        std::string line;
        auto n = co_await reader.read_line(line, Deadline::unbounded(), max_length);
        if (!n) {
          out.error = n.error();
          co_return out;
        }
        if (*n == 0) co_return out;
        EXPECT_EQ(*n, line.size());
        out.lines.push_back(line);
      }
    }(port, max_length));
  }
};

// The first endpoint is a closed port, so success shows the refusal was passed over; the socket
// must also carry no-delay and keepalive with the idle and interval values checked.
TEST_F(Connection, TriesEveryAddressInOrder) {
  TestPool pool;
  const uint16_t refused = closed_port();
  std::vector<tcp::endpoint> endpoints = {loopback(refused), loopback(pool.port())};
  auto socket = run(connect_first(endpoints, Deadline::after(5s)));
  ASSERT_TRUE(socket.ok()) << socket.error().chain();
  EXPECT_EQ(socket->remote_endpoint().port(), pool.port());
  EXPECT_EQ(int_option(*socket, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(*socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(*socket, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(int_option(*socket, IPPROTO_TCP, TCP_KEEPINTVL), 15);

  std::vector<tcp::endpoint> none;
  auto empty = run(connect_first(none, Deadline::after(5s)));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().chain(), "could not resolve to any address");
}

// The refusal is wrapped under a connect host:port context and stays transient; for a host name,
// the context keeps the name and the chain need only contain refused.
TEST_F(Connection, AllAddressesRefusingGivesTheLastRefusalUnderConnect) {
  const uint16_t port = closed_port();
  auto r = run(connect_stream("127.0.0.1", port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), fmt::format("connect 127.0.0.1:{}: Connection refused (os error 111)", port));
  EXPECT_TRUE(is_transient(r.error()));

  auto named = run(connect_stream("localhost", port));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().messages().front(), fmt::format("connect localhost:{}", port));
  EXPECT_NE(named.error().chain().find("refused"), std::string::npos);
}

TEST_F(Connection, LookupFailureCarriesTheConnectContext) {
  auto r = run(connect_stream("no-such-host.invalid", 50001));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().messages().front(), "connect no-such-host.invalid:50001");
  EXPECT_TRUE(is_transient(r.error()));
}

TEST_F(Connection, HostLookupsRunAtTheSameTime) {
  TestPool pool;
  // A resolver that answers only once two look-ups wait in it: look-ups made
  // one at a time would wait out the bound instead.
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0, most = 0;
  std::vector<std::string> hosts;
  // Replaces the HostLookups service on the runtime's context: each call records its host, raises
  // in_flight and waits up to 30 s for most to reach 2, so both connects succeed only if the two
  // look-ups overlap.
  asio::make_service<HostLookups>(runtime_.context(), [&](const std::string& host, uint16_t port) -> Result<Endpoints> {
    std::unique_lock<std::mutex> lock(mutex);
    hosts.push_back(host);
    most = std::max(most, ++in_flight);
    changed.notify_all();
    // The predicate is rechecked on each notify, so the second look-up's notify_all wakes the
    // first.
    const bool both = changed.wait_for(lock, 30s, [&] { return most >= 2; });
    --in_flight;
    if (!both) return Error("the other look-up never started");
    return Endpoints{loopback(port)};
  });
  auto attempt = [](uint16_t port) -> asio::awaitable<std::string> {
    auto stream = co_await connect_stream("pool.test", port);
    co_return stream ? std::string("connected") : stream.error().chain();
  };
  auto first = asio::co_spawn(runtime_.context(), attempt(pool.port()), asio::use_future);
  auto second = asio::co_spawn(runtime_.context(), attempt(pool.port()), asio::use_future);
  EXPECT_EQ(first.get(), "connected");
  EXPECT_EQ(second.get(), "connected");
  EXPECT_EQ(most, 2);
  EXPECT_EQ(hosts, (std::vector<std::string>{"pool.test", "pool.test"}));
}

TEST_F(Connection, LinesAreReadWholeWithTheirEnds) {
  TestPool pool;
  const std::string long_line(20000, 'x');
  // send appends a newline and send_raw does not, as the expected lines show: the CRLF line keeps
  // both ends, the 20000-byte line arrives whole, and the unterminated last comes back at end of
  // stream.
  pool.add_script(Script().send_raw("{\"a\":1}\r\n").send(long_line).send_raw("é\n\nlast"));
  auto got = read_all(pool.port());
  ASSERT_FALSE(got.error) << got.error->chain();
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"a\":1}\r\n", long_line + "\n", "é\n", "\n", "last"}));
}

TEST_F(Connection, PoolClosingBeforeSendingGivesNoLine) {
  TestPool pool;
  pool.add_script(Script().close());
  auto got = read_all(pool.port());
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.lines.empty());
}

TEST_F(Connection, BytesThatAreNotUtf8FailTheRead) {
  TestPool pool;
  // The bad sequence is in the second line, so only the first arrives and the error stops the read
  // before after.
  pool.add_script(Script().send("ok").send_raw("{\"a\":\"\xc3\x28\"}\n").send("after"));
  auto got = read_all(pool.port());
  EXPECT_EQ(got.lines, std::vector<std::string>{"ok\n"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->chain(), "stream did not contain valid UTF-8");
}

TEST_F(Connection, LinesBeyondTheBoundFail) {
  TestPool pool;
  // With a bound of 100, 99 bytes plus a newline fit exactly, while 100 bytes plus a newline do
  // not.
  pool.add_script(Script().send(std::string(99, 'a')).send(std::string(100, 'b')));
  auto got = read_all(pool.port(), 100);
  EXPECT_EQ(got.lines, std::vector<std::string>{std::string(99, 'a') + "\n"});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->chain(), "line longer than 100 bytes");
}

TEST_F(Connection, AnEndlessLineStopsAtOneMebibyte) {
  TestPool pool;
  // hold keeps the connection open, so only the length bound ends a read that never sees a
  // newline.
  pool.add_script(Script().send_raw(std::string(kMaxLineLength + 1, '7')).hold());
  auto got = read_all(pool.port());
  EXPECT_TRUE(got.lines.empty());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->chain(), "line longer than 1048576 bytes");
}

TEST_F(Connection, APoolThatNeverAnswersTimesOut) {
  TestPool pool;
  pool.add_script(Script().hold());
  // The pool never replies, so the 200 ms deadline expires; the pool still records the whole
  // request line.
  auto r = run(rpc_call("127.0.0.1", pool.port(), "{}", 200ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "timed out after 200 ms");
  EXPECT_TRUE(is_transient(r.error()));
  EXPECT_TRUE(pool.wait_for_requests(1, 30s));  // the request went out whole
  EXPECT_EQ(pool.request_lines(), std::vector<std::string>{"{}\n"});
}

// Eight coroutines fill promises that the test thread waits on, and the pool counts one connection
// per call.
TEST_F(Connection, RuntimeRunsRequestsForPlainThreads) {
  TestPool pool;
  constexpr int kCalls = 8;
  std::vector<std::promise<Result<MiningInfo>>> results(kCalls);
  for (auto& p : results) {
    spawn(runtime_.context(), [](std::promise<Result<MiningInfo>>& p, uint16_t port) -> asio::awaitable<void> {
      p.set_value(co_await get_mining_info("127.0.0.1", port));
    }(p, pool.port()));
  }
  for (auto& p : results) {
    auto r = p.get_future().get();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->target_text, testpool::Job::sample().target);
  }
  EXPECT_EQ(pool.connections().size(), size_t{kCalls});  // one connection per request
}

}  // namespace
}  // namespace norvel::pool
