/*
 * Runs get_mining_info over TLS against TestPool instances that serve certificates generated once
 * per suite, with the test root added as a trust anchor. SetUp unsets POOL_TLS, so every
 * connection uses TLS unless a test sets the variable. The cases cover SNI for DNS names only,
 * address checks for IP literals, and certificate failures as transient errors. They also cover
 * refusing an invalid server name before sending anything, a handshake time limit, one shared
 * connector, and reading POOL_TLS again at each connection.
 */
#include <filesystem>

#include "loopback.hpp"
#include "pool/requests.hpp"
#include "pool/tls_connector.hpp"
#include "pool/transient.hpp"
#include "testpool/test_trust_anchors.hpp"

namespace norvel::pool {
namespace {

using namespace std::chrono_literals;
using testpool::Script;
using testpool::TestCertificates;
using testpool::TestPool;

class Tls : public LoopbackTest {
 protected:
  // The certificates are made and trusted once for the suite; the process id in the directory name
  // keeps parallel test processes apart.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("norvel-tls-test-" + std::to_string(getpid()));
    certs_ = new TestCertificates(TestCertificates::make(dir_));
    testpool::trust_test_root(certs_->root_pem);
  }
  static void TearDownTestSuite() {
    delete certs_;
    std::filesystem::remove_all(dir_);
  }
  // Overrides LoopbackTest::SetUp, which would set POOL_TLS to "0" and turn TLS off.
  void SetUp() override { unsetenv("POOL_TLS"); }

  // The pool presents the given identity and listens on 127.0.0.1.
  static TestPool::Options serving(const testpool::TlsIdentity& identity) { return {identity, "127.0.0.1"}; }

  static inline std::filesystem::path dir_;
  static inline TestCertificates* certs_ = nullptr;
};

TEST_F(Tls, AValidChainIsAcceptedWithTheNameSentAsSni) {
  TestPool pool(serving(certs_->valid));
  auto info = run(get_mining_info("localhost", pool.port()));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(info->target_text, testpool::Job::sample().target);
  ASSERT_EQ(pool.connections().size(), 1u);
  EXPECT_TRUE(pool.connections()[0].tls_established);
  EXPECT_EQ(pool.connections()[0].server_name, "localhost");
  // With no limit on the pool's side, the handshake settles on TLS 1.3.
  EXPECT_EQ(pool.connections()[0].tls_version, "TLSv1.3");
}

TEST_F(Tls, APoolLimitedToTls12IsReached) {
  auto options = serving(certs_->valid);
  options.tls_1_2_only = true;
  TestPool pool(options);
  auto info = run(get_mining_info("localhost", pool.port()));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  EXPECT_EQ(pool.connections()[0].tls_version, "TLSv1.2");
}

TEST_F(Tls, AnIpLiteralIsMatchedAgainstTheCertificateWithoutSni) {
  for (std::string ip : {"127.0.0.1", "::1", "::1%lo"}) {
    // The pool listens on the address without its zone, e.g. "::1" for "::1%lo", while the client
    // connects with the zone kept.
    TestPool pool({certs_->valid, ip.substr(0, ip.find('%'))});
    auto info = run(get_mining_info(ip, pool.port()));
    ASSERT_TRUE(info.ok()) << ip << ": " << info.error().chain();
    ASSERT_EQ(pool.connections().size(), 1u);
    EXPECT_TRUE(pool.connections()[0].tls_established);
    // IP literals send no SNI, so the pool sees an empty server name.
    EXPECT_EQ(pool.connections()[0].server_name, "") << ip;
  }

  // The certificate names no such address; a zone after the address does not
  // take the check away.
  for (std::string ip : {"127.0.0.1", "::1%lo", "::1%1"}) {
    TestPool wrong({certs_->wrong_name, ip.substr(0, ip.find('%'))});
    auto r = run(get_mining_info(ip, wrong.port()));
    ASSERT_FALSE(r.ok()) << ip;
    // The message names the address as given, zone included.
    EXPECT_EQ(r.error().chain(), fmt::format("TLS handshake with {}:{}: invalid peer certificate: "
                                             "IP address mismatch", ip, wrong.port()));
  }
}

TEST_F(Tls, BadCertificatesFailTheHandshake) {
  struct Case { const testpool::TlsIdentity* identity; std::string reason; };
  // Every certificate failure is a transient error and stops the call before any request reaches
  // the pool.
  const Case cases[] = {
      {&certs_->wrong_name, "hostname mismatch"},
      {&certs_->expired, "certificate has expired"},
      {&certs_->self_signed, "self-signed certificate"},
      // Its subject CN names the host, but only alternative names count.
      {&certs_->cn_only, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    TestPool pool(serving(*c.identity));
    auto r = run(get_mining_info("localhost", pool.port()));
    ASSERT_FALSE(r.ok()) << c.reason;
    EXPECT_EQ(r.error().chain(),
              fmt::format("TLS handshake with localhost:{}: invalid peer certificate: {}", pool.port(), c.reason));
    EXPECT_TRUE(is_transient(r.error()));
    EXPECT_TRUE(pool.requests().empty());
  }
}

TEST_F(Tls, AnInvalidServerNameClosesTheSocketBeforeAnyTlsByte) {
  TestPool plain;  // sees every byte the client sends
  // "127.1" is accepted by the resolver but is neither a DNS name nor checked as an IP literal, so
  // the call refuses it as a non-transient configuration error.
  auto r = run(get_mining_info("127.1", plain.port()));  // resolves to 127.0.0.1, no DNS name
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "invalid TLS server name '127.1': invalid DNS name");
  EXPECT_FALSE(is_transient(r.error()));
  // Waits up to 30 s for the pool to see the connection close before reading its byte count of
  // zero.
  ASSERT_TRUE(plain.wait_for_closed(1, 30s));
  EXPECT_EQ(plain.connections()[0].bytes_received, 0u);
}

TEST_F(Tls, AServerThatNeverHandshakesTimesOut) {
  TestPool plain;
  // hold() keeps the connection open without ever answering; the third argument sets the handshake
  // limit.
  plain.add_script(Script().hold());
  auto r = run(get_mining_info("localhost", plain.port(), 300ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), fmt::format("TLS handshake with localhost:{}: timed out after 300 ms", plain.port()));
}

TEST_F(Tls, TheConfigurationIsBuiltOnce) {
  TestPool pool(serving(certs_->valid));
  for (int i = 0; i < 5; ++i) {
    // Alternates between a DNS name and an IP literal, so both paths share the one connector and
    // trust set-up.
    auto info = run(get_mining_info(i % 2 ? "localhost" : "127.0.0.1", pool.port()));
    ASSERT_TRUE(info.ok()) << info.error().chain();
  }
  EXPECT_EQ(pool.connections().size(), 5u);
  EXPECT_EQ(testpool::trust_anchor_requests(), 1u);
  EXPECT_EQ(&tls_connector(), &tls_connector());
}

TEST_F(Tls, PoolTlsOffGivesPlainTcp) {
  TestPool plain;
  // Surrounding spaces are trimmed, so " off " counts as off.
  setenv("POOL_TLS", " off ", 1);
  auto info = run(get_mining_info("localhost", plain.port()));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  unsetenv("POOL_TLS");  // read again at the next connection
  // With TLS on again, the client's handshake meets a plain pool that never answers it, so the
  // call fails within the 300 ms limit.
  auto r = run(get_mining_info("localhost", plain.port(), 300ms));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace norvel::pool
