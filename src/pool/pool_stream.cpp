#include "pool/pool_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pool/host_lookup.hpp"
#include "pool/io_error.hpp"
#include "pool/tls_connector.hpp"
#include "pool/tls_server_name.hpp"
#include "pool/white_space.hpp"
#include "base/env.hpp"

namespace norvel::pool {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr int kKeepaliveIdleSeconds = 20;
constexpr int kKeepaliveIntervalSeconds = 15;

// Failures are ignored: the connection then works without the option.
void configure_socket(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  int fd = socket.native_handle();
  int on = 1, idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  }
}

// The reason a handshake failed: the verifier's finding when the chain was
// refused, otherwise the TLS client's error.
Error handshake_error(TlsSocket& tls, const std::error_code& ec) {
  long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) return Error::fmt("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  return io_error(ec);
}

// Makes the handshake check that the certificate names the address: its bytes,
// without a zone ("%eth0"), which no certificate carries.
bool pin_ip_address(SSL* ssl, const asio::ip::address& ip) {
  auto pin = [ssl](const auto& bytes) {
    return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), bytes.size()) == 1;
  };
  return ip.is_v4() ? pin(ip.to_v4().to_bytes()) : pin(ip.to_v6().to_bytes());
}

asio::awaitable<Result<PoolStream>> secure(tcp::socket socket, const std::string& host,
                                           const std::optional<asio::ip::address>& ip_literal, uint16_t port,
                                           const Deadline& deadline) {
  std::string name = host;
  if (!ip_literal) {
    if (!is_valid_dns_name(host)) {
      co_return Error("invalid DNS name").context(fmt::format("invalid TLS server name '{}'", host));
    }
    if (name.back() == '.') name.pop_back();
  }
  auto tls = std::make_unique<TlsSocket>(std::move(socket), tls_connector());
  SSL* ssl = tls->native_handle();
  if (ip_literal) {
    // Matched against the certificate's IP addresses; no server name
    // indication. An address left unpinned would let any trusted certificate
    // pass, so a failure refuses the host.
    if (!pin_ip_address(ssl, *ip_literal)) {
      co_return Error("cannot check the certificate against this address")
          .context(fmt::format("invalid TLS server name '{}'", host));
    }
  } else {
    // The standard check: the name must be among the certificate's DNS
    // names; a subject CN never stands in for them. As with an address, a
    // name left unset would let any trusted certificate pass.
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
      co_return Error("cannot check the certificate against this name")
          .context(fmt::format("invalid TLS server name '{}'", host));
    }
  }
  auto r = co_await within(deadline, tls->async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable)));
  std::string ctx = fmt::format("TLS handshake with {}:{}", host, port);
  if (!r) co_return deadline.timed_out().context(ctx);
  if (auto [ec] = *r; ec) co_return handshake_error(*tls, ec).context(ctx);
  co_return PoolStream(std::move(tls));
}

}  // namespace

TcpSocket& PoolStream::socket() {
  if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&v_)) return (*tls)->next_layer();
  return std::get<TcpSocket>(v_);
}

asio::awaitable<Result<void>> PoolStream::write_all(std::string_view bytes, const Deadline& deadline) {
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  std::optional<std::tuple<std::error_code, size_t>> r;
  if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&v_)) {
    r = co_await within(deadline, asio::async_write(**tls, buffer, as_tuple(use_awaitable)));
  } else {
    r = co_await within(deadline, asio::async_write(std::get<TcpSocket>(v_), buffer, as_tuple(use_awaitable)));
  }
  if (!r) co_return deadline.timed_out();
  if (auto& [ec, n] = *r; ec) co_return io_error(ec);
  co_return Result<void>();
}

asio::awaitable<Result<size_t>> PoolStream::read_some(std::span<char> buffer, const Deadline& deadline) {
  auto b = asio::buffer(buffer.data(), buffer.size());
  std::optional<std::tuple<std::error_code, size_t>> r;
  if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&v_)) {
    r = co_await within(deadline, (*tls)->async_read_some(b, as_tuple(use_awaitable)));
  } else {
    r = co_await within(deadline, std::get<TcpSocket>(v_).async_read_some(b, as_tuple(use_awaitable)));
  }
  if (!r) co_return deadline.timed_out();
  auto& [ec, n] = *r;
  // A TLS peer that closes without a close notification ends the stream too.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
  if (ec) co_return io_error(ec);
  co_return n;
}

bool tls_enabled() {
  auto value = env_text("POOL_TLS");
  if (!value) return true;
  std::string v(trim_white_space(*value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

asio::awaitable<Result<TcpSocket>> connect_first(std::span<const tcp::endpoint> endpoints, const Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(ex);
    auto r = co_await within(deadline, socket.async_connect(endpoint, as_tuple(use_awaitable)));
    if (!r) co_return deadline.timed_out();
    if (auto [ec] = *r; ec) {
      last = io_error(ec);
      continue;
    }
    configure_socket(socket);
    co_return std::move(socket);
  }
  co_return last ? *std::move(last) : Error("could not resolve to any address");
}

asio::awaitable<Result<PoolStream>> connect_stream(std::string host, uint16_t port, Deadline deadline) {
  const std::string ctx = fmt::format("connect {}:{}", host, port);
  std::vector<tcp::endpoint> endpoints;
  std::error_code parse_ec;
  std::optional<asio::ip::address> ip_literal = asio::ip::make_address(host, parse_ec);
  if (parse_ec) ip_literal.reset();
  if (ip_literal) {
    endpoints.emplace_back(*ip_literal, port);
  } else {
    // Bounded by the system resolver's limits only.
    auto found = co_await lookup_host(host, port);
    if (!found) co_return std::move(found).error().context(ctx);
    endpoints = std::move(*found);
  }
  auto socket = co_await connect_first(endpoints, deadline);
  if (!socket) co_return std::move(socket).error().context(ctx);
  if (!tls_enabled()) co_return PoolStream(std::move(*socket));
  co_return co_await secure(std::move(*socket), host, ip_literal, port, deadline);
}

}  // namespace norvel::pool
