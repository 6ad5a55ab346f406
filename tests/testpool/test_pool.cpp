/*
 * Runs a scripted, line-based JSON-RPC mining pool on a local port for tests. A background thread
 * runs an asio io_context. accept_loop numbers each connection, and handle takes the next queued
 * Script (or a plain serve script when none is queued), optionally does a TLS server handshake,
 * and hands the stream to a Session that performs the steps. State is shared by the test thread
 * and the pool thread: fields under the mutex change through update, which wakes the wait_for_*
 * methods, while subscribers and held_waits are touched only on the pool thread, reached through
 * asio::post.
 */
#include "testpool/test_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace norvel::testpool {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using json = nlohmann::json;

// Errors come back as tuple values instead of exceptions, so a dropped client ends a coroutine
// normally.
const auto kTuple = as_tuple(use_awaitable);

}  // namespace

Job Job::sample() {
  // 76 bytes 0, 1, ..., 75 in Base64.
  return Job{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKSw==",
             "1157920892373161954235709850086879078532699846656405640394575840079131296399", false};
}

std::string Job::json() const {
  // The target is written as a bare JSON number or as a quoted string.
  std::string t = target_as_number ? target : "\"" + target + "\"";
  return R"({"incomplete_header_bytes":")" + header + R"(","target":)" + t + "}";
}

Script& Script::respond(int times) {
  for (int i = 0; i < times; ++i) add(Respond{});
  return *this;
}

Script& Script::push(const Job& job) {
  return send(R"({"jsonrpc":"2.0","method":"mining.notify","params":)" + job.json() + "}");
}

// Lets subscribers hold plain and TLS sessions alike.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void enqueue(std::string bytes) = 0;
};

struct TestPool::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  std::vector<ConnectionRecord> connections;
  std::deque<Script> scripts;
  Job job = Job::sample();
  std::map<std::string, std::string> answers;
  // By default every submission is accepted.
  std::function<std::string(const json&)> verdict = [](const json&) { return std::string("accepted"); };

  std::vector<std::weak_ptr<SessionBase>> subscribers;  // used on the pool's thread only
  std::string holding;  // the method whose requests are held; none when empty
  // Counts every request ever held and never goes down, so wait_for_held waits for a cumulative
  // total.
  size_t held = 0;
  // Exact plain_proof strings already accepted, used to spot duplicates.
  std::set<std::string> accepted_proofs;
  size_t duplicates = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> held_waits;  // used on the pool's thread only

  // Waits, while requests of a method are held, when `line` is one.
  asio::awaitable<void> hold_if_asked(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      // Matches the raw text "method":"name", so a request written with a space after the colon is
      // not held.
      if (holding.empty() || line.find(R"("method":")" + holding + "\"") == std::string::npos) co_return;
    }
    // A timer set to time_point::max never fires; only the cancel in release_submissions wakes
    // this coroutine.
    auto wait = std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
    held_waits.push_back(wait);
    update([&] { ++held; });
    co_await wait->async_wait(kTuple);
  }

  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    // Notifying after unlocking lets waiters reacquire the mutex at once.
    changed.notify_all();
  }

  // The pool's answer to one request line, or none.
  std::string answer(const std::string& line, const std::shared_ptr<SessionBase>& session) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
    }
    std::string method = request.contains("method") && request["method"].is_string() ? request["method"].get<std::string>() : "";
    // The id is echoed as its JSON text, so a string id keeps its quotes and a missing id becomes
    // null.
    std::string id = request.contains("id") ? request["id"].dump() : "null";
    std::string head = R"({"jsonrpc":"2.0","id":)" + id + ",";
    std::lock_guard lock(mutex);
    // An answer set through set_answer wins over the built-in ones and is returned verbatim,
    // without the request's id. A subscribe request still registers the session.
    if (auto it = answers.find(method); it != answers.end()) {
      if (method == "subscribe") subscribers.push_back(session);
      return it->second;
    }
    if (method == "getMiningInfo") return head + R"("result":)" + job.json() + "}";
    if (method == "authorize") return head + R"("result":true})";
    if (method == "subscribe") {
      subscribers.push_back(session);
      return head + R"("result":{"notify":true}})";
    }
    if (method == "submitPlainProof") {
      // The same proof twice is the same work twice: refused as a pool
      // refuses a duplicate share, without asking the verdict again.
      const json params = request.value("params", json::object());
      const std::string proof = params.value("plain_proof", "");
      // A missing plain_proof reads as the empty string, so a second empty submission counts as a
      // duplicate once the first was accepted.
      if (accepted_proofs.contains(proof)) {
        ++duplicates;
        return head + R"("error":{"code":-5,"message":"duplicate share"}})";
      }
      const std::string text = verdict(params);
      // Any verdict text containing "accepted" counts as an acceptance.
      if (text.find("accepted") != std::string::npos) accepted_proofs.insert(proof);
      return head + R"("result":)" + json(text).dump() + "}";
    }
    return head + R"("error":{"code":-32601,"message":"method not found"}})";
  }
};

namespace {

// The raw socket, whether it is used directly or sits under a TLS stream.
template <typename Stream>
tcp::socket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // wake_ never expires; cancelling it is the signal that wakes the writer.
  Session(TestPool::State& state, size_t id, Stream stream)
      : state_(state), id_(id), stream_(std::move(stream)),
        wake_(lowest(stream_).get_executor(), std::chrono::steady_clock::time_point::max()) {}

  // Once finished, bytes are dropped, including notifications posted by set_job.
  void enqueue(std::string bytes) override {
    if (finished_) return;
    outbox_.push_back(std::move(bytes));
    wake_.cancel();
  }

  asio::awaitable<void> run(Script script) {
    // The writer holds its own shared_ptr, keeping the session alive until it ends. Everything
    // runs on the single io thread, so outbox_ needs no lock.
    asio::co_spawn(wake_.get_executor(), writer(this->shared_from_this()), asio::detached);
    for (const auto& step : script.steps()) {
      bool go_on = co_await perform(step);
      if (!go_on) break;
    }
    // Draining first lets queued replies go out before the socket is shut down.
    co_await drain();
    finish();
  }

 private:
  // Whether the script goes on after `step`.
  asio::awaitable<bool> perform(const Script::Step& step) {
    if (std::holds_alternative<Script::Read>(step)) {
      auto line = co_await read_line();
      co_return line.has_value();
    }
    if (std::holds_alternative<Script::Respond>(step)) co_return co_await respond_once();
    if (auto* send = std::get_if<Script::Send>(&step)) {
      enqueue(send->bytes);
      co_return true;
    }
    if (auto* pause = std::get_if<Script::Pause>(&step)) {
      asio::steady_timer t(wake_.get_executor(), pause->time);
      co_await t.async_wait(kTuple);
      co_return true;
    }
    // Serve answers until the client leaves, and Hold records lines without answering; both end
    // the script afterwards, as Close does at once.
    if (std::holds_alternative<Script::Serve>(step)) {
      while (co_await respond_once()) {
      }
    } else if (std::holds_alternative<Script::Hold>(step)) {
      for (;;) {
        auto line = co_await read_line();
        if (!line) break;
      }
    }
    co_return false;  // Close, or the client has left
  }

  // Writes one queued string at a time from the front, so writes never overlap. A write error
  // empties the queue and stops the writer.
  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    while (!self->finished_) {
      while (!self->outbox_.empty()) {
        auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(self->outbox_.front()), kTuple);
        if (ec) {
          self->outbox_.clear();
          self->finished_ = true;
          co_return;
        }
        self->outbox_.pop_front();
      }
      // A cancel that arrives mid-write finds no pending wait, but the inner loop sees the new
      // item before waiting again.
      co_await self->wake_.async_wait(kTuple);
    }
  }

  // Polls every millisecond; the writer either empties the queue or clears it on failure, so this
  // loop ends.
  asio::awaitable<void> drain() {
    asio::steady_timer t(wake_.get_executor());
    while (!outbox_.empty()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kTuple);
    }
  }

  // One request line as received ("\n" included; a last line without it at
  // the end of the stream), recorded; none when the client has left.
  asio::awaitable<std::optional<std::string>> read_line() {
    if (at_end_) co_return std::nullopt;  // some stacks block on a read after the end
    size_t before = inbuf_.size();
    // async_read_until can read past the newline. n covers the line and its delimiter, and the
    // rest stays in inbuf_ for the next call.
    auto [ec, n] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(inbuf_), '\n', kTuple);
    size_t received = inbuf_.size() - before;
    state_.update([&] { state_.connections[id_].bytes_received += received; });
    if (ec) {
      at_end_ = true;
      // At the end of the stream, whatever remains is taken as the last line, and an empty
      // remainder gives none.
      n = inbuf_.size();
    }
    if (n == 0) co_return std::nullopt;
    std::string line = inbuf_.substr(0, n);
    inbuf_.erase(0, n);
    state_.update([&] { state_.requests.push_back({id_, line}); });
    co_return line;
  }

  asio::awaitable<bool> respond_once() {
    auto line = co_await read_line();
    if (!line) co_return false;
    // A held request is already recorded in requests but gets no reply until released.
    co_await state_.hold_if_asked(*line);
    enqueue(state_.answer(*line, this->shared_from_this()) + "\n");
    co_return true;
  }

  // Errors from shutdown and close are ignored, because the peer may already be gone.
  void finish() {
    finished_ = true;
    wake_.cancel();
    std::error_code ignored;
    lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(stream_).close(ignored);
    state_.update([&] { state_.connections[id_].closed = true; });
  }

  TestPool::State& state_;
  size_t id_;
  Stream stream_;
  asio::steady_timer wake_;
  std::deque<std::string> outbox_;
  std::string inbuf_;
  bool finished_ = false;
  bool at_end_ = false;
};

// Scripts are handed out in connection order; a connection with none queued just serves.
asio::awaitable<void> handle(TestPool::State& state, size_t id, tcp::socket socket) {
  Script script;
  {
    std::lock_guard lock(state.mutex);
    if (state.scripts.empty()) {
      script.serve();
    } else {
      script = std::move(state.scripts.front());
      state.scripts.pop_front();
    }
  }
  if (!state.tls) {
    auto session = std::make_shared<Session<tcp::socket>>(state, id, std::move(socket));
    co_await session->run(std::move(script));
    co_return;
  }
  using TlsStream = asio::ssl::stream<tcp::socket>;
  TlsStream tls(std::move(socket), *state.tls);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  // A failed handshake marks the connection closed without setting tls_established.
  if (ec) {
    state.update([&] { state.connections[id].closed = true; });
    co_return;
  }
  // OpenSSL returns null when the client sent no server name.
  const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
  state.update([&] {
    state.connections[id].tls_established = true;
    state.connections[id].server_name = sni ? sni : "";
    state.connections[id].tls_version = SSL_get_version(tls.native_handle());
  });
  auto session = std::make_shared<Session<TlsStream>>(state, id, std::move(tls));
  co_await session->run(std::move(script));
}

asio::awaitable<void> accept_loop(TestPool::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kTuple);
    // Accepting fails once the io_context stops, which ends the loop.
    if (ec) co_return;
    size_t id = 0;
    // The id indexes connections and is assigned under the lock, so the record exists before the
    // session touches it.
    state.update([&] {
      id = state.connections.size();
      state.connections.emplace_back();
    });
    asio::co_spawn(state.io, handle(state, id, std::move(socket)), asio::detached);
  }
}

}  // namespace

TestPool::TestPool(Options options) : state_(std::make_unique<State>()) {
  if (options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(options.tls->cert_file);
    state_->tls->use_private_key_file(options.tls->key_file, asio::ssl::context::pem);
    // Caps the highest version the server offers at TLS 1.2.
    if (options.tls_1_2_only) SSL_CTX_set_max_proto_version(state_->tls->native_handle(), TLS1_2_VERSION);
  }
  // Port 0 lets the system pick a free port, which is read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address(options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  // The raw State pointer stays valid, because the destructor joins the thread before state_ is
  // destroyed.
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

TestPool::~TestPool() {
  state_->io.stop();
  state_->thread.join();
}

void TestPool::add_script(Script script) {
  state_->update([&] { state_->scripts.push_back(std::move(script)); });
}

void TestPool::set_job(Job job) {
  // Later getMiningInfo replies use the new job at once. Sessions that registered through
  // subscribe and are still alive get a notify line on the pool thread, and expired ones are
  // skipped.
  state_->update([&] { state_->job = job; });
  std::string line = R"({"jsonrpc":"2.0","method":"mining.notify","params":)" + job.json() + "}\n";
  asio::post(state_->io, [s = state_.get(), line] {
    for (auto& weak : s->subscribers)
      if (auto session = weak.lock()) session->enqueue(line);
  });
}

void TestPool::set_answer(const std::string& method, std::string line) {
  state_->update([&] { state_->answers[method] = std::move(line); });
}

void TestPool::set_submit_verdict(std::function<std::string(const nlohmann::json&)> verdict) {
  state_->update([&] { state_->verdict = std::move(verdict); });
}

void TestPool::hold_submissions() { hold_requests("submitPlainProof"); }

void TestPool::hold_requests(std::string method) {
  state_->update([&] { state_->holding = std::move(method); });
}

// Clearing holding first means new lines are no longer held; the posted cancel then wakes every
// waiting coroutine so it answers.
void TestPool::release_submissions() {
  state_->update([&] { state_->holding.clear(); });
  asio::post(state_->io, [s = state_.get()] {
    for (auto& wait : s->held_waits) wait->cancel();
    s->held_waits.clear();
  });
}

bool TestPool::wait_for_held(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= count; });
}

size_t TestPool::duplicates() const {
  std::lock_guard lock(state_->mutex);
  return state_->duplicates;
}

std::vector<Request> TestPool::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Copies under the lock through requests() and then keeps only the lines.
std::vector<std::string> TestPool::request_lines() const {
  std::vector<std::string> lines;
  for (auto& r : requests()) lines.push_back(r.line);
  return lines;
}

std::vector<ConnectionRecord> TestPool::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool TestPool::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// Counts closed records on each wake-up, whether sessions ended normally or failed their
// handshake.
bool TestPool::wait_for_closed(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    size_t closed = 0;
    for (auto& c : state_->connections) closed += c.closed ? 1 : 0;
    return closed >= count;
  });
}

}  // namespace norvel::testpool
