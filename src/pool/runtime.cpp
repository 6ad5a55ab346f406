/*
 * Owns one io_context run by a fixed set of threads; the work guard keeps them running while idle.
 */
#include "pool/runtime.hpp"

namespace norvel::pool {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(context_)) {
  // Zero means one thread.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace norvel::pool
