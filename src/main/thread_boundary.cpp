/*
 * Turns thread start and thread bodies into values: a refused start becomes an Error, and an
 * exception escaping a body becomes a ThreadFault.
 */
#include "main/thread_boundary.hpp"

#include <exception>
#include <stdexcept>

#include <fmt/format.h>

namespace norvel {

ThreadStart os_thread_start() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

Result<std::thread> start_thread(const ThreadStart& start, std::string_view what, std::function<void()> body) {
  try {
    return start(std::move(body));
  } catch (const std::exception& refused) {
    return Error(refused.what()).context(fmt::format("cannot start the {} thread", what));
  }
}

std::optional<ThreadFault> catch_thread_fault(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::logic_error& broken) {
    return ThreadFault{true, broken.what()};
  } catch (const std::exception& failure) {
    return ThreadFault{false, failure.what()};
  }
  return std::nullopt;
}

}  // namespace norvel
