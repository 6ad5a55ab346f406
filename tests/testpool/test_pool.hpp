// A local pool for tests: speaks the pool protocol over TCP or TLS on
// loopback, answers as a pool would, and follows per-connection scripts
// (answers, pushes, pauses, closing, malformed lines). It records every
// connection and every request line it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "testpool/certificates.hpp"

namespace norvel::testpool {

// A job as the pool hands it out.
struct Job {
  std::string header;  // Base64 text of `incomplete_header_bytes`
  std::string target;  // decimal text
  bool target_as_number = false;  // a bare JSON number instead of a string

  // A well-formed job: a 76-byte header and a modest target.
  static Job sample();
  std::string json() const;  // {"incomplete_header_bytes":...,"target":...}
};

// What the pool does on one connection, step by step; after the last step it
// closes the connection, unless the script ends with serve() or hold().
class Script {
 public:
  struct Read {};        // read one request line, answer nothing
  struct Respond {};     // read one request line, answer as the pool does
  struct Send { std::string bytes; };
  struct Pause { std::chrono::milliseconds time; };
  struct Close {};
  struct Serve {};       // answer as the pool does until the client leaves
  struct Hold {};        // keep the connection, answer nothing
  using Step = std::variant<Read, Respond, Send, Pause, Close, Serve, Hold>;

  Script& read() { return add(Read{}); }
  Script& respond(int times = 1);
  Script& send(const std::string& line) { return add(Send{line + "\n"}); }
  Script& send_raw(std::string bytes) { return add(Send{std::move(bytes)}); }
  Script& push(const Job& job);  // a mining.notify line
  Script& pause(std::chrono::milliseconds time) { return add(Pause{time}); }
  Script& close() { return add(Close{}); }
  Script& serve() { return add(Serve{}); }
  Script& hold() { return add(Hold{}); }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  Script& add(Step s) {
    steps_.push_back(std::move(s));
    return *this;
  }
  std::vector<Step> steps_;
};

// A request line as received ("\n" included), with its connection's index.
struct Request {
  size_t connection;
  std::string line;
};

struct ConnectionRecord {
  bool tls_established = false;
  std::string server_name;    // the client's server name indication, empty without
  std::string tls_version;    // as OpenSSL names it: "TLSv1.3", "TLSv1.2"
  size_t bytes_received = 0;  // application bytes (after TLS)
  bool closed = false;        // the connection has ended
};

class TestPool {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;  // TLS with this certificate, else plain TCP
    std::string address = "127.0.0.1";
    bool tls_1_2_only = false;       // refuse TLS 1.3
  };

  explicit TestPool(Options options);
  TestPool() : TestPool(Options{}) {}
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  uint16_t port() const { return port_; }

  // The next connection without a script of its own follows `script`;
  // connections beyond the scripts are served as a pool.
  void add_script(Script script);
  // The current job; pushed as mining.notify to every subscribed connection.
  void set_job(Job job);
  // Answers `method` with `line` (id and all) instead of the usual answer.
  void set_answer(const std::string& method, std::string line);
  // The result text of a submitPlainProof from its params; "accepted" unless
  // set. A proof already accepted is refused with an error answer instead.
  void set_submit_verdict(std::function<std::string(const nlohmann::json& params)> verdict);

  // From now on submitPlainProof requests (or those of `method`) are read
  // and held unanswered until release_submissions(), which answers every
  // held one at once.
  void hold_submissions();
  void hold_requests(std::string method);
  void release_submissions();
  // Wait until that many submissions are held; false on timeout.
  bool wait_for_held(size_t count, std::chrono::milliseconds timeout) const;

  // Submissions refused because the same proof was accepted before.
  size_t duplicates() const;

  std::vector<Request> requests() const;
  std::vector<std::string> request_lines() const;
  std::vector<ConnectionRecord> connections() const;
  // Wait until that many requests (or closed connections) are recorded; false
  // when the timeout passes first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace norvel::testpool
