/*
 * Sends JSON-RPC requests to the pool and turns the answers into results. rpc_call opens a fresh
 * stream, writes the request, reads one line and parses it; get_mining_info, authorize and
 * submit_plain_proof each wrap it and interpret the answer. send_and_read_response instead reuses
 * an open BufferedReader and reads past other lines.
 */
#include "pool/requests.hpp"

#include "pool/mining_info_parse.hpp"
#include "pool/request_texts.hpp"
#include "pool/white_space.hpp"

namespace norvel::pool {
namespace {

constexpr const char* kClosedWithoutResponse = "pool closed connection without a response";

}  // namespace

// A present, non-null error is a rejection, with its dump as the text. Otherwise the text is the
// result string, the result dumped when it is not a string, or the whole answer dumped when result
// is missing. Example: result "share accepted" gives {true, "share accepted"}, while "Accepted"
// gives false, since the search is case-sensitive.
SubmitVerdict submit_verdict(const JsonValue& answer) {
  const JsonValue* error = answer.member("error");
  if (error && !error->is_null()) return {false, "error: " + error->dump()};
  const JsonValue* result = answer.member("result");
  const std::string* s = result ? result->as_string() : nullptr;
  std::string text = s ? *s : result ? result->dump() : answer.dump();
  const bool accepted = text.find("accepted") != std::string::npos;
  return {accepted, std::move(text)};
}

asio::awaitable<Result<JsonValue>> rpc_call(std::string host, uint16_t port, std::string request,
                                            std::chrono::milliseconds time_limit) {
  // One deadline spans connect, write and read, so time_limit bounds the whole exchange, not each
  // step.
  const Deadline deadline = Deadline::after(time_limit);
  auto stream = co_await connect_stream(host, port, deadline);
  if (!stream) co_return std::move(stream).error();
  BufferedReader reader(std::move(*stream));
  auto written = co_await write_request(reader, request, deadline);
  if (!written) co_return std::move(written).error();

  std::string line;
  auto n = co_await reader.read_line(line, deadline);
  if (!n) co_return std::move(n).error();
  // A read of 0 bytes is the end of the stream, before any full line came.
  if (*n == 0) co_return Error(kClosedWithoutResponse);
  // Trailing white space such as the line end is trimmed before parsing; the error context keeps
  // the untrimmed line.
  auto value = parse_json(trim_white_space_end(line));
  if (!value) co_return std::move(value).error().context(fmt::format("parse response: {}", line));
  co_return std::move(*value);
}

Result<MiningInfo> mining_info_from_answer(const JsonValue& answer) {
  const JsonValue* result = answer.member("result");
  if (!result) return Error("no result in getMiningInfo response");
  return parse_mining_info(*result);
}

asio::awaitable<Result<MiningInfo>> get_mining_info(std::string host, uint16_t port,
                                                    std::chrono::milliseconds time_limit) {
  auto answer = co_await rpc_call(std::move(host), port, get_mining_info_request(), time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return mining_info_from_answer(*answer);
}

asio::awaitable<Result<void>> authorize(std::string host, uint16_t port, std::string address, std::string worker,
                                        std::chrono::milliseconds time_limit) {
  auto answer = co_await rpc_call(std::move(host), port, authorize_request(address, worker), time_limit);
  if (!answer) co_return std::move(answer).error();
  const JsonValue* error = answer->member("error");
  // A missing or null error counts as success; the result is not inspected.
  if (!error || error->is_null()) co_return Result<void>();
  const JsonValue* message = error->member("message");
  if (message && message->is_string()) co_return Error(*message->as_string());
  co_return Error("authorize rejected");
}

asio::awaitable<Result<SubmitVerdict>> submit_plain_proof(std::string host, uint16_t port, std::string worker,
                                                        std::string plain_proof_b64, std::string header_text,
                                                        std::string target_text,
                                                        std::chrono::milliseconds time_limit) {
  auto answer = co_await rpc_call(std::move(host), port,
                                  submit_plain_proof_request(worker, plain_proof_b64, header_text, target_text),
                                  time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return submit_verdict(*answer);
}

asio::awaitable<Result<JsonValue>> send_and_read_response(BufferedReader& reader, std::string request,
                                                          Deadline deadline) {
  auto written = co_await write_request(reader, request, deadline);
  if (!written) co_return std::move(written).error();
  for (;;) {
    std::string line;
    auto n = co_await reader.read_line(line, deadline);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error(kClosedWithoutResponse);
    auto value = parse_json(trim_white_space_end(line));
    // Unparseable lines and pushes (values with a method member) are skipped, so the loop reads on
    // until a non-push value, an end of stream or the deadline.
    if (!value || value->member("method")) continue;
    co_return std::move(*value);
  }
}

}  // namespace norvel::pool
