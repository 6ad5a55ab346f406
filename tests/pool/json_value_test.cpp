/*
 * Tests parse_json and json_string. Parsed values keep each number's exact text, sort object
 * members by key with the last repeated key winning, and dump back as compact JSON. Malformed
 * text, nesting past 512 levels and texts of too many values are refused with fixed messages.
 */
#include "pool/json_value.hpp"

#include <gtest/gtest.h>

namespace norvel::pool {
namespace {

// Returns an empty string after recording a parse failure, so a single EXPECT_EQ on the result
// covers both parse and dump.
std::string roundtrip(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().chain());
  return v.ok() ? v->dump() : "";
}

// Numbers are kept as text, so signed zero, exponent spelling and values beyond 64-bit or double
// range all survive; whitespace outside values is dropped.
TEST(JsonValue, NumbersKeepTheirReceivedText) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"1E+2", "1E+2"},
      {"-1.5e-3", "-1.5e-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
      {" [0, -0 ,7e1]\t", "[0,-0,7e1]"},
      // Beyond a double's range, and of any length.
      {"[1e400,-1e-400,1E+99999]", "[1e400,-1e-400,1E+99999]"},
      {std::string(400, '7'), std::string(400, '7')},
      {"-" + std::string(100000, '1') + ".5", "-" + std::string(100000, '1') + ".5"},
      {R"({"a":12,"b":[1,2.0]})", R"({"a":12,"b":[1,2.0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

// Keys are compared by bytes, which puts uppercase B before a and b; the repeated b keeps only its
// last value.
TEST(JsonValue, ObjectsAreSortedByKeyAndKeepTheLastOfARepeatedKey) {
  EXPECT_EQ(roundtrip(R"({"b":1,"a":{"z":null,"y":true},"B":false,"b":"last"})"),
            R"({"B":false,"a":{"y":true,"z":null},"b":"last"})");
}

// Only quote, backslash and control characters below 0x20 are escaped, with short forms where JSON
// has them; slash and 0x7f are written raw, and the surrogate pair becomes one UTF-8 character.
TEST(JsonValue, DumpEscapesStringsAsJsonStringEncoding) {
  EXPECT_EQ(roundtrip(R"(["q\"b\\s\/", "\b\t\n\f\r", "\u0001\u001f\u007f", "é€\ud83d\ude00"])"),
            "[\"q\\\"b\\\\s/\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\x7f\",\"é€😀\"]");
}

// member gives null for a missing key and for any non-object, so a chained lookup on a number ends
// in null.
TEST(JsonValue, MemberLooksUpObjectsOnly) {
  auto v = parse_json(R"({"result":{"notify":true},"n":1})");
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->member("result"), nullptr);
  EXPECT_TRUE(*v->member("result")->member("notify")->as_bool());
  EXPECT_EQ(v->member("missing"), nullptr);
  EXPECT_EQ(v->member("n")->member("x"), nullptr);
  EXPECT_EQ(v->member("n")->as_number()->text, "1");
}

TEST(JsonValue, MalformedTextFailsWithTheReadersMessage) {
  struct Case { std::string in; std::string error; };
  const Case cases[] = {
      {"", "parse error: premature EOF"},
      {"{", "parse error: premature EOF"},
      {"{\"a\":}", "parse error: unallowed token at this point in JSON text"},
      {"[1,]", "parse error: unallowed token at this point in JSON text"},
      {"01", "parse error: trailing garbage"},
      {"1 2", "parse error: trailing garbage"},
      {"{\"a\":1}x", "parse error: trailing garbage"},
      {"nul", "lexical error: invalid string in json text."},
      {"\"\\x\"", "lexical error: inside a string, '\\' occurs before a character which it may not."},
      {"[1-]", "lexical error: malformed number, a digit is required after the minus sign."},
      {"1.", "lexical error: malformed number, a digit is required after the decimal point."},
      {"1e", "lexical error: malformed number, a digit is required after the exponent."},
      {"\"\t\"", "lexical error: invalid character inside string."},
      // Escapes that decode to no text: an unpaired low surrogate.
      {R"("\udc00")", "a \\u escape is an unpaired surrogate"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().chain(), c.error) << c.in;
  }
}

// The 100000-deep array fails with the depth message, and exactly 512 levels still parse, so the
// limit is inclusive.
TEST(JsonValue, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep(100000, '[');
  auto v = parse_json(deep + std::string(100000, ']'));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "nesting deeper than 512 levels");
  EXPECT_TRUE(parse_json(std::string(512, '[') + std::string(512, ']')).ok());
}

TEST(JsonValue, ATextOfTooManyValuesIsRefused) {
  // An array of n elements, each of `values` values, holds n * values + 1.
  struct Case { std::string element; size_t values; };
  const Case cases[] = {{"0", 1}, {"{}", 1}, {"[]", 1}, {R"("")", 1}, {R"({"k":null})", 2}};
  auto array_of = [](size_t n, const std::string& element) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + element;
    return s + "]";
  };
  for (const auto& c : cases) {
    // With the 4096 limit in the message, single-value elements fit 4095 times (4095 + 1 for the
    // outer array is 4096), and one more element goes over; the two-value object fits 2047 times,
    // giving 4095, while 2048 gives 4097.
    const size_t fits = (kMaxJsonValues - 1) / c.values;
    EXPECT_TRUE(parse_json(array_of(fits, c.element)).ok()) << c.element;
    auto v = parse_json(array_of(fits + 1, c.element));
    ASSERT_FALSE(v.ok()) << c.element;
    EXPECT_EQ(v.error().message(), "more than 4096 values");
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"worker-1", R"("worker-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t\b\f", R"("line\nbreak\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/é", "\"\x7f/é\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out);
}

}  // namespace
}  // namespace norvel::pool
