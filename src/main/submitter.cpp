/*
 * Turns captured shares into pool submissions. The submitter thread takes each share from the
 * queue, proves it, and spawns submit_task on the asynchronous runtime without waiting for it, so
 * network round trips overlap. Each task tries the submission twice at most, counts the outcome in
 * the shared counters and lowers pending. The loop ends when the queue closes empty or the stop
 * flag is seen, which reaching max_shares or a thread fault sets.
 */
#include "main/submitter.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "main/job.hpp"
#include "main/thread_boundary.hpp"
#include "pool/runtime.hpp"
#include "base/output.hpp"

namespace norvel {

SubmitFn pool_submit() {
  return [](const SubmitRequest& r) -> asio::awaitable<Result<pool::SubmitVerdict>> {
    // login must be non-null; it is dereferenced on every call.
    co_return co_await pool::submit_plain_proof(r.host, r.port, *r.login, r.proof, r.header_text, r.target_text);
  };
}

namespace {

// One retry after 250 ms. The first error, which may quote a whole answer
// line, is released before the wait.
asio::awaitable<Result<pool::SubmitVerdict>> submit_with_retry(const SubmitRequest& request, const SubmitFn& submit) {
  if (auto first = co_await submit(request); first.ok()) co_return std::move(first);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(asio::use_awaitable);
  co_return co_await submit(request);
}

}  // namespace

asio::awaitable<void> submit_task(SubmitRequest request, SubmitFn submit, std::shared_ptr<ShareCounters> counters,
                                  std::shared_ptr<std::atomic<bool>> stop, uint64_t max_shares, bool pool_mode) {
  Result<pool::SubmitVerdict> answer = co_await submit_with_retry(request, submit);
  if (!answer.ok()) {
    // Only a failure on both tries counts as net_err; such a share counts neither as submitted nor
    // as rejected.
    counters->net_err.fetch_add(1);
    eprintf("  ! submit failed (network \xe2\x80\x94 share not delivered): {}\n", printable(answer.error()).chain());
  } else {
    counters->submitted.fetch_add(1);
    if (answer->accepted) {
      // fetch_add returns the count before this share, hence the +1; a max_shares of 0 means no
      // limit.
      uint64_t total = counters->accepted.fetch_add(1) + 1;
      if (!pool_mode) eprintf("  + share accepted ({})\n", total);
      if (max_shares != 0 && total >= max_shares) stop->store(true);
    } else {
      counters->rejected.fetch_add(1);
      eprintf("  ! share rejected by pool: {}\n", printable(answer->text));
    }
  }
  counters->pending.fetch_sub(1);
}

void submitter(SubmitQueue::Receiver receiver, SubmitterConfig config, asio::io_context& runtime,
               std::shared_ptr<ShareCounters> counters, std::shared_ptr<std::atomic<bool>> stop, SubmitFn submit) {
  ShareProver prover(config.m, config.n, config.k, config.layout);
  while (true) {
    std::optional<SubmitMsg> share = receiver.receive();
    // None means every sender is gone and the queue is drained.
    if (!share) return;
    if (stop->load()) {
      // The share was admitted, so its pending slot is released here, since no task will do it.
      counters->pending.fetch_sub(1);
      return;
    }
    Result<std::string> proof = prover.prove(*share);
    if (!proof.ok()) {
      eprintf("  ! proof build error: {}\n", proof.error().message());
      counters->pending.fetch_sub(1);
      continue;
    }
    SubmitRequest request{config.host,           config.port, config.login, std::move(*proof),
                          share->job->header_text, share->job->target_text};
    // Host, login and the job's texts are copied or shared into the request, so the task does not
    // depend on the share or config after this point.
    pool::spawn(runtime, submit_task(std::move(request), submit, counters, stop, config.max_shares, config.pool_mode));
  }
}

void submitter_thread(SubmitQueue::Receiver receiver, SubmitterConfig config, asio::io_context& runtime,
                      std::shared_ptr<ShareCounters> counters, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<bool>> failed, SubmitFn submit) {
  const std::optional<ThreadFault> fault = catch_thread_fault(
      [&] { submitter(std::move(receiver), std::move(config), runtime, counters, stop, std::move(submit)); });
  if (!fault) return;
  eprintf("[submitter] {}\n", fault->message);
  failed->store(true);
  stop->store(true);
}

}  // namespace norvel
