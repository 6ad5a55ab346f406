/*
 * Checks the three renderings of an Error's context chain, and that NORVEL_TRY passes a failed
 * Result out of the enclosing function while a good Result yields its value.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::fmt("not a digit: {}", c);
  return c - '0';
}

Result<int> add_digits(char a, char b) {
  int x = NORVEL_TRY(parse_digit(a));
  // context only changes a failure, so for 'x' the error reads "second digit: not a digit: x".
  int y = NORVEL_TRY(parse_digit(b).context("second digit"));
  return x + y;
}

TEST(Error, FormatsOfTheChain) {
  Error one("connection refused");
  EXPECT_EQ(one.message(), "connection refused");
  EXPECT_EQ(one.chain(), "connection refused");
  EXPECT_EQ(one.report(), "connection refused");

  Error two = Error("connection refused").context("connect h:1");
  EXPECT_EQ(two.message(), "connect h:1");
  EXPECT_EQ(two.chain(), "connect h:1: connection refused");
  // With one cause the report lists it unnumbered; with two, as below, each cause gets an index
  // from 0, outermost first.
  EXPECT_EQ(two.report(), "connect h:1\n\nCaused by:\n    connection refused");

  Error three = std::move(two).context("authorize");
  EXPECT_EQ(three.chain(), "authorize: connect h:1: connection refused");
  EXPECT_EQ(three.report(),
            "authorize\n\nCaused by:\n    0: connect h:1\n    1: connection refused");
}

TEST(Error, TryPropagatesWithContext) {
  auto good = add_digits('3', '4');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = add_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "second digit: not a digit: x");
  EXPECT_THROW((void)bad.value(), std::logic_error);
}

}  // namespace
}  // namespace norvel
