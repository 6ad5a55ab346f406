// The submitter thread: proves every captured share and starts one submit
// task per proof on the asynchronous runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "main/share_counters.hpp"
#include "main/share_prover.hpp"
#include "main/submit_msg.hpp"
#include "pool/requests.hpp"
#include "base/error.hpp"

namespace norvel {

struct Layout;

struct SubmitRequest {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<const std::string> login;
  std::string proof;
  std::string header_text;
  std::string target_text;
};

// Sends one proof; answers with the pool's verdict or the error.
using SubmitFn = std::function<asio::awaitable<Result<pool::SubmitVerdict>>(const SubmitRequest&)>;

// The pool client's submitPlainProof.
SubmitFn pool_submit();

struct SubmitterConfig {
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<const std::string> login;
  uint64_t m = 0, n = 0, k = 0;
  uint64_t max_shares = 0;
  bool pool_mode = true;
  std::shared_ptr<const Layout> layout;
};

// One share's submission with a single retry after 250 ms, and its outcome
// counted and printed. Lowers `pending` last.
asio::awaitable<void> submit_task(SubmitRequest request, SubmitFn submit, std::shared_ptr<ShareCounters> counters,
                                  std::shared_ptr<std::atomic<bool>> stop, uint64_t max_shares, bool pool_mode);

// The thread body. Ends when the queue is closed and empty, or after it has
// discarded the first share taken once the stop flag was set.
void submitter(SubmitQueue::Receiver receiver, SubmitterConfig config, asio::io_context& runtime,
               std::shared_ptr<ShareCounters> counters, std::shared_ptr<std::atomic<bool>> stop,
               SubmitFn submit = pool_submit());

// The thread entry: an exception that ends the body (a broken invariant,
// memory running out) is printed and ends the run as a failure, through
// `failed` and the stop flag.
void submitter_thread(SubmitQueue::Receiver receiver, SubmitterConfig config, asio::io_context& runtime,
                      std::shared_ptr<ShareCounters> counters, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<bool>> failed, SubmitFn submit = pool_submit());

}  // namespace norvel
