/*
 * Sets up and reads the long-lived push connection. connect opens one stream and, under one
 * deadline, sends subscribe, the optional authorize and getMiningInfo in that order on the same
 * reader. Each goes through send_and_read_response, so pushes that arrive in between are skipped.
 * next_notify then reads one line per call.
 */
#include "pool/work_channel.hpp"

#include "pool/mining_info_parse.hpp"
#include "pool/request_texts.hpp"
#include "pool/white_space.hpp"

namespace norvel::pool {

asio::awaitable<Result<std::pair<WorkChannel, MiningInfo>>> WorkChannel::connect(
    std::string host, uint16_t port, std::string address, std::string worker, std::chrono::milliseconds time_limit) {
  const Deadline deadline = Deadline::after(time_limit);
  auto stream = co_await connect_stream(host, port, deadline);
  if (!stream) co_return std::move(stream).error();
  WorkChannel channel{BufferedReader(std::move(*stream))};

  auto subscribed = co_await send_and_read_response(channel.reader, subscribe_request(), deadline);
  if (!subscribed) co_return std::move(subscribed).error();
  const JsonValue* result = subscribed->member("result");
  const JsonValue* notify = result ? result->member("notify") : nullptr;
  // push is true only when result.notify exists and is the boolean true; anything else leaves it
  // false.
  channel.push = notify && notify->as_bool() && *notify->as_bool();

  if (!address.empty()) {
    auto authorized =
        co_await send_and_read_response(channel.reader, work_channel_authorize_request(address, worker), deadline);
    // Only a transport or read failure stops here; an error in the answer is not inspected.
    if (!authorized) co_return std::move(authorized).error();
  }

  auto answer = co_await send_and_read_response(channel.reader, get_mining_info_request(), deadline);
  if (!answer) co_return std::move(answer).error();
  auto info = mining_info_from_answer(*answer);
  if (!info) co_return std::move(info).error();
  co_return std::pair<WorkChannel, MiningInfo>(std::move(channel), std::move(*info));
}

asio::awaitable<Result<std::optional<MiningInfo>>> WorkChannel::next_notify() {
  using Notify = std::optional<MiningInfo>;
  std::string line;
  auto n = co_await reader.read_line(line);
  if (!n) co_return std::move(n).error();
  if (*n == 0) co_return Error("work channel closed by pool");
  auto value = parse_json(trim_white_space_end(line));
  // Unparseable lines, and values whose method is not the string "mining.notify", yield an empty
  // optional, so the caller keeps reading. A notify without params, or whose params do not parse,
  // is an error.
  if (!value) co_return Notify();
  const JsonValue* method = value->member("method");
  if (!method || !method->as_string() || *method->as_string() != "mining.notify") co_return Notify();
  const JsonValue* params = value->member("params");
  if (!params) co_return Error("mining.notify without params");
  auto info = parse_mining_info(*params);
  if (!info) co_return std::move(info).error();
  co_return Notify(std::move(*info));
}

}  // namespace norvel::pool
