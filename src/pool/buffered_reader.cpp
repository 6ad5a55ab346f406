/*
 * Reads newline-ended lines from a buffer that is refilled only when empty; bytes after a newline
 * stay for the next call. Requests go out as the text, then a newline.
 */
#include "pool/buffered_reader.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace norvel::pool {

asio::awaitable<Result<size_t>> BufferedReader::read_line(std::string& line, Deadline deadline, size_t max_length) {
  const size_t start = line.size();
  for (;;) {
    const char* first = buffer_.get() + begin_;
    const char* last = buffer_.get() + end_;
    const char* nl = std::find(first, last, '\n');
    const size_t take = static_cast<size_t>(nl - first) + (nl != last ? 1 : 0);
    // Only bytes appended in this call count, so text already in `line` does not count toward the
    // bound.
    if (line.size() - start + take > max_length) {
      co_return Error::fmt("line longer than {} bytes", max_length);
    }
    line.append(first, take);
    begin_ += take;
    if (nl != last) break;

    // No newline was found, so all buffered bytes were appended and the buffer is refilled from
    // its start.
    begin_ = end_ = 0;
    if (at_end_) break;
    auto n = co_await stream_.read_some({buffer_.get(), kReadBufferSize}, deadline);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {  // end of stream: what was read is the last line
      at_end_ = true;
      break;
    }
    end_ = *n;
  }
  std::string_view read(line.data() + start, line.size() - start);
  // UTF-8 is checked once over the whole line, so a character split across two reads still passes.
  if (!is_valid_utf8(read)) co_return Error("stream did not contain valid UTF-8");
  co_return read.size();
}

asio::awaitable<Result<void>> write_request(BufferedReader& reader, std::string_view request, Deadline deadline) {
  auto r = co_await reader.stream().write_all(request, deadline);
  if (!r) co_return r;
  co_return co_await reader.stream().write_all("\n", deadline);
}

}  // namespace norvel::pool
