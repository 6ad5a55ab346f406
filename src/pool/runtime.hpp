// The asynchronous runtime: one io_context run by a pool of threads, and the
// two ways plain threads use it.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace norvel::pool {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // stops the context and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs `task` on the runtime and waits for its result; for plain threads only
// (called from a runtime thread it could wait for itself).
template <typename T>
T run_blocking(asio::io_context& context, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(context, std::move(task), asio::use_future).get();
  } else {
    // co_spawn wants a default-constructible result; Result<T> is not.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return *asio::co_spawn(context, wrapped(std::move(task)), asio::use_future).get();
  }
}

// Starts `task` on the runtime without waiting for it. An exception that
// escapes the task (a broken invariant) is rethrown on the runtime thread,
// where it ends the process with its message rather than vanishing.
inline void spawn(asio::io_context& context, asio::awaitable<void> task) {
  asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace norvel::pool
