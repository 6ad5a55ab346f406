/*
 * Checks the text-to-number and environment helpers: parse_unsigned's strict decimal form and
 * optional upper bound, UTF-8 validation, and how env_set and env_unsigned treat empty, numeric,
 * invalid and unset variables.
 */
#include "base/env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

TEST(Env, UnsignedForm) {
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_EQ(parse_unsigned("+42"), 42u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), UINT64_MAX);
  // The second argument is an inclusive maximum: 65535 passes here and 65536 fails below.
  EXPECT_EQ(parse_unsigned("65535", 65535), 65535u);
  for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "1x", "18446744073709551616"})
    EXPECT_FALSE(parse_unsigned(bad).has_value()) << bad;
  EXPECT_FALSE(parse_unsigned("65536", 65535).has_value());
}

TEST(Env, ValidTextOnly) {
  EXPECT_TRUE(is_valid_utf8("plain, é, \xe2\x82\xac, \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));

  // An empty value still counts as set, yet env_unsigned falls back to its default of 7.
  setenv("NORVEL_TEST_VAR", "", 1);
  EXPECT_TRUE(env_set("NORVEL_TEST_VAR"));
  EXPECT_EQ(env_unsigned("NORVEL_TEST_VAR", 7), 7u);
  setenv("NORVEL_TEST_VAR", "+12", 1);
  EXPECT_EQ(env_unsigned("NORVEL_TEST_VAR", 7), 12u);
  // A value that is not valid UTF-8 reads as unset.
  setenv("NORVEL_TEST_VAR", "\xff", 1);
  EXPECT_FALSE(env_set("NORVEL_TEST_VAR"));
  unsetenv("NORVEL_TEST_VAR");
  EXPECT_FALSE(env_set("NORVEL_TEST_VAR"));
}

}  // namespace
}  // namespace norvel
