/*
 * Checks parse_mining_info on JSON job texts. job() wraps a target in an object that also holds
 * the fixed header, and parse() runs it through parse_json first. Each test then compares the
 * decoded header, the kept texts and the U256 target value, or, for failures, the whole error
 * chain. The cases establish that a target may be a JSON string or a JSON number but must be plain
 * decimal digits. Numbers elsewhere in the object never fail the parse, however large they are.
 */
#include "pool/mining_info_parse.hpp"

#include <gtest/gtest.h>

namespace norvel::pool {
namespace {

// Header shared by every job; the first test expects it to decode to 76 bytes whose values equal
// their indices.
constexpr const char* kHeader = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKSw==";
// 2^256 - 1, and one more.
constexpr const char* kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
// One past U256::max(), so it must give the too-large error rather than any value.
constexpr const char* kOver = "115792089237316195423570985008687907853269984665640564039457584007913129639936";

// A 9 followed by 399 zeros: far above U256::max() and above the largest double (about 1.8e308).
const std::string k400Digits = "9" + std::string(399, '0');

// Only parse_mining_info is under test, so every input here must be valid JSON; a parse_json
// failure is flagged together with the offending text.
Result<MiningInfo> parse(const std::string& json) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.ok()) << json;
  return parse_mining_info(*v);
}

// target_json is spliced in raw, so callers pass "\"12345\"" for a string target and "42" for a
// number target.
std::string job(const std::string& target_json) {
  return std::string(R"({"incomplete_header_bytes":")") + kHeader + R"(","target":)" + target_json + "}";
}

TEST(ParseMiningInfo, DecodesTheHeaderAndKeepsTheTexts) {
  auto info = parse(job(R"("12345")"));
  ASSERT_TRUE(info.ok()) << info.error().chain();
  ASSERT_EQ(info->header_bytes.size(), 76u);
  for (size_t i = 0; i < 76; ++i) EXPECT_EQ(info->header_bytes[i], i);
  EXPECT_EQ(info->header_text, kHeader);
  EXPECT_EQ(info->target_text, "12345");
  EXPECT_EQ(info->target_value, U256(12345));
}

TEST(ParseMiningInfo, NumbersOfAnyLengthBesideTheJobAreIgnored) {
  // The same huge or tiny numbers that fail as targets in the last test must pass untouched when
  // they sit in unrelated fields.
  for (const std::string& n : {k400Digits, std::string("1e400"), std::string("-1e-400")}) {
    std::string text = job("42");
    // Inserting at offset 1 puts the extra members straight after the opening brace, e.g.
    // {"difficulty":1e400,"extra":[1e400],"incomplete_header_bytes":...}.
    text.insert(1, R"("difficulty":)" + n + R"(,"extra":[)" + n + "],");
    auto info = parse(text);
    ASSERT_TRUE(info.ok()) << n << ": " << info.error().chain();
    EXPECT_EQ(info->target_value, U256(42));
  }
}

TEST(ParseMiningInfo, StringAndNumberTargetsReadTheSame) {
  auto as_string = parse(job(std::string("\"") + kMax + "\""));
  auto as_number = parse(job(kMax));
  ASSERT_TRUE(as_string.ok() && as_number.ok());
  EXPECT_EQ(as_string->target_text, kMax);
  EXPECT_EQ(as_number->target_text, kMax);
  EXPECT_EQ(as_string->target_value, U256::max());
  EXPECT_EQ(as_number->target_value, U256::max());

  // An empty string target is not an error: it gives empty text and a zero value.
  auto empty = parse(job(R"("")"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->target_text, "");
  EXPECT_TRUE(empty->target_value.is_zero());
}

TEST(ParseMiningInfo, BadJobsGiveTheirErrorTexts) {
  const std::string header = std::string(R"("incomplete_header_bytes":")") + kHeader + "\"";
  struct Case { std::string json; std::string error; };
  // Only strings or numbers made of the digits 0-9 are read. Signs (including "-0"), exponents,
  // fractions, hex, leading spaces, null and objects all fail on the character check. The message
  // quotes the target as received.
  const std::vector<Case> cases = {
      {"null", "missing incomplete_header_bytes"},
      {"[1]", "missing incomplete_header_bytes"},
      {R"({"target":"1"})", "missing incomplete_header_bytes"},
      {R"({"incomplete_header_bytes":7,"target":"1"})", "missing incomplete_header_bytes"},
      {R"({"incomplete_header_bytes":"Zg","target":"1"})", "base64 decode header: invalid length 2: not a multiple of 4"},
      {R"({"incomplete_header_bytes":"Zh==","target":"1"})", "base64 decode header: invalid last symbol 'h' at offset 1: unused bits set"},
      {"{" + header + "}", "missing target"},
      {job("1.5e3"), "parse target: 1.5e3: a character is not in the range 0-9"},
      {job("-5"), "parse target: -5: a character is not in the range 0-9"},
      {job("-0"), "parse target: -0: a character is not in the range 0-9"},
      {job(R"("0x1f")"), "parse target: 0x1f: a character is not in the range 0-9"},
      {job(R"(" 1")"), "parse target:  1: a character is not in the range 0-9"},
      {job("null"), "parse target: null: a character is not in the range 0-9"},
      {job(R"({"v":1})"), R"(parse target: {"v":1}: a character is not in the range 0-9)"},
      {job(kOver), std::string("parse target: ") + kOver + ": the number is too large for the type"},
      // Beyond a double's range: read as received, then judged as targets.
      {job(k400Digits), "parse target: " + k400Digits + ": the number is too large for the type"},
      {job("1e400"), "parse target: 1e400: a character is not in the range 0-9"},
      {job("-1e-400"), "parse target: -1e-400: a character is not in the range 0-9"},
  };
  // chain() joins context and cause with ": ", which is why each expected text starts with the
  // failing step.
  for (const auto& c : cases) {
    auto r = parse(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().chain(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace norvel::pool
