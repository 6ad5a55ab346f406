// JSON-RPC requests to the pool, each on a fresh connection and answered by
// one line. Answers are not matched to requests by id: the first line is the
// answer. Every exchange must finish within `time_limit`, else it fails with a
// "timed out" error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "main/mining_info.hpp"
#include "pool/buffered_reader.hpp"
#include "pool/json_value.hpp"

namespace norvel::pool {

asio::awaitable<Result<JsonValue>> rpc_call(std::string host, uint16_t port, std::string request,
                                            std::chrono::milliseconds time_limit = kExchangeTimeLimit);

asio::awaitable<Result<MiningInfo>> get_mining_info(std::string host, uint16_t port,
                                                    std::chrono::milliseconds time_limit = kExchangeTimeLimit);

// Fails with the pool's error message, or "authorize rejected".
asio::awaitable<Result<void>> authorize(std::string host, uint16_t port, std::string address, std::string worker,
                                        std::chrono::milliseconds time_limit = kExchangeTimeLimit);

// The pool's verdict on one share.
struct SubmitVerdict {
  bool accepted = false;
  std::string text;  // the result text, what a rejection prints
};

// The verdict of a submitPlainProof answer, the one rule for every submitter:
// an answer with an `error` that is not null is a rejection whatever its
// text; otherwise the share is accepted when the result text holds
// "accepted" (case-sensitive).
SubmitVerdict submit_verdict(const JsonValue& answer);

// The pool's verdict; a rejection is a verdict, not an error.
asio::awaitable<Result<SubmitVerdict>> submit_plain_proof(std::string host, uint16_t port, std::string worker,
                                                        std::string plain_proof_b64, std::string header_text,
                                                        std::string target_text,
                                                        std::chrono::milliseconds time_limit = kExchangeTimeLimit);

// One request on a connection that stays open: lines that are no JSON and
// server pushes (values with a `method` member) are skipped.
asio::awaitable<Result<JsonValue>> send_and_read_response(BufferedReader& reader, std::string request,
                                                          Deadline deadline = Deadline::unbounded());

// The getMiningInfo answer's `result` as a job.
Result<MiningInfo> mining_info_from_answer(const JsonValue& answer);

}  // namespace norvel::pool
