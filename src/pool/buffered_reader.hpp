// Newline-framed traffic on one pool connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pool/pool_stream.hpp"

namespace norvel::pool {

inline constexpr size_t kReadBufferSize = 8192;
// The longest line accepted: a line is read whole however long it is, up to
// this bound, so that a pool cannot exhaust memory. Answers and pushes are a
// few KiB; every open connection may hold one line this long.
inline constexpr size_t kMaxLineLength = size_t{1} << 20;

// An 8192-byte read buffer around a connection; writes go straight to the
// stream. Dropping the reader closes the connection.
class BufferedReader {
 public:
  explicit BufferedReader(PoolStream stream)
      : stream_(std::move(stream)), buffer_(std::make_unique<char[]>(kReadBufferSize)) {}

  PoolStream& stream() { return stream_; }

  // Appends one line (up to and including "\n", or up to the end of the
  // stream) to `line`; the number of bytes read, 0 when the peer closed.
  // Fails on a transport error, on bytes that are not UTF-8 ("stream did not
  // contain valid UTF-8") and on a line longer than kMaxLineLength.
  asio::awaitable<Result<size_t>> read_line(std::string& line, Deadline deadline = Deadline::unbounded(),
                                            size_t max_length = kMaxLineLength);

 private:
  PoolStream stream_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;  // unread bytes of buffer_
  bool at_end_ = false;         // the stream has ended; it is not read again
};

// The request text, then "\n" as a second write, then a flush (a no-op: both
// stream kinds send every write at once). Errors are the transport's, without
// a context.
asio::awaitable<Result<void>> write_request(BufferedReader& reader, std::string_view request,
                                            Deadline deadline = Deadline::unbounded());

}  // namespace norvel::pool
