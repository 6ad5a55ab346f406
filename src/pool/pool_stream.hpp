// One connection to the pool: plain TCP or TLS over TCP.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "pool/deadline.hpp"
#include "base/error.hpp"

namespace norvel::pool {

using TcpSocket = asio::ip::tcp::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;

// Dropping a stream closes its socket; no TLS close notification is sent.
class PoolStream {
 public:
  explicit PoolStream(TcpSocket plain) : v_(std::move(plain)) {}
  explicit PoolStream(std::unique_ptr<TlsSocket> tls) : v_(std::move(tls)) {}

  TcpSocket& socket();

  // The whole buffer, or the transport error.
  asio::awaitable<Result<void>> write_all(std::string_view bytes, const Deadline& deadline);
  // Some bytes; 0 at the end of the stream.
  asio::awaitable<Result<size_t>> read_some(std::span<char> buffer, const Deadline& deadline);

 private:
  std::variant<TcpSocket, std::unique_ptr<TlsSocket>> v_;
};

// TLS unless POOL_TLS is 0, no, off or false (white space around it and letter
// case aside); read at every call.
bool tls_enabled();

// Opens one connection to host:port (an IP address literal is used without a
// lookup), TLS when tls_enabled(). Errors carry "connect {}:{}",
// "invalid TLS server name '{}'" or "TLS handshake with {}:{}".
asio::awaitable<Result<PoolStream>> connect_stream(std::string host, uint16_t port,
                                                   Deadline deadline = Deadline::unbounded());

// Tries the addresses in order; the first that connects wins, else the error
// of the last one tried. Sets no-delay and keepalive on the winner.
asio::awaitable<Result<TcpSocket>> connect_first(std::span<const asio::ip::tcp::endpoint> endpoints,
                                                 const Deadline& deadline);

}  // namespace norvel::pool
