#include "main/thread_boundary.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace norvel {
namespace {

// A broken invariant ends one thread; anything else that leaves a body
// (memory, the system) fails the run, so the two are told apart.
TEST(ThreadBoundary, ExceptionsLeavingABodyAreCaughtAndTold) {
  EXPECT_FALSE(catch_thread_fault([] {}).has_value());

  auto broken = catch_thread_fault([] { throw std::logic_error("resident A must be cached after prepare_a"); });
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->broken_invariant);
  EXPECT_EQ(broken->message, "resident A must be cached after prepare_a");

  auto memory = catch_thread_fault([] { throw std::bad_alloc(); });
  ASSERT_TRUE(memory.has_value());
  EXPECT_FALSE(memory->broken_invariant);
  EXPECT_EQ(memory->message, std::bad_alloc().what());

  // A length_error is a logic_error: a size that cannot be, not memory.
  auto length = catch_thread_fault([] { throw std::length_error("vector"); });
  ASSERT_TRUE(length.has_value());
  EXPECT_TRUE(length->broken_invariant);
}

TEST(ThreadBoundary, AThreadTheSystemRefusesIsAnError) {
  ThreadStart refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  bool ran = false;
  Result<std::thread> t = start_thread(refuse, "submitter", [&] { ran = true; });
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().chain(), "cannot start the submitter thread: " +
                                   std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_FALSE(ran);

  Result<std::thread> real = start_thread(os_thread_start(), "submitter", [&] { ran = true; });
  ASSERT_TRUE(real.ok());
  real->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace norvel
