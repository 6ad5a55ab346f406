// The two ends of a thread of the run: starting it, which the system can
// refuse (no threads or memory left), and an exception leaving its body,
// which must become a report rather than end the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace norvel {

// Starts a thread running the body; replaceable so that tests can refuse one.
using ThreadStart = std::function<std::thread(std::function<void()>)>;
ThreadStart os_thread_start();

// "cannot start the {what} thread" over the system's reason.
Result<std::thread> start_thread(const ThreadStart& start, std::string_view what, std::function<void()> body);

// A body that only moves (it owns a queue end, say).
template <typename F>
Result<std::thread> start_thread_owning(const ThreadStart& start, std::string_view what, F body) {
  auto owned = std::make_shared<F>(std::move(body));
  return start_thread(start, what, [owned] { (*owned)(); });
}

// What ended a thread's body by an exception: a broken invariant
// (std::logic_error) or another failure such as memory running out.
struct ThreadFault {
  bool broken_invariant = false;
  std::string message;
};

// Runs the body; none when it returned.
std::optional<ThreadFault> catch_thread_fault(const std::function<void()>& body);

}  // namespace norvel
