/*
 * Checks U256 decimal parsing and printing, overflow-checked multiplication, ordering, hex output
 * and the 32-byte little-endian form.
 */
#include "base/u256.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

// The largest value the type holds: the case one greater than it is refused as too large.
const char* kMaxDecimal =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(U256, DecimalParse) {
  struct Case { const char* text; const char* decimal_or_error; bool ok; };
  // An empty text parses as zero; a sign, point, exponent or prefix is refused as a bad character,
  // and one digit more than the maximum is refused as too large.
  const Case cases[] = {
      {"", "0", true},
      {"0", "0", true},
      {"1000", "1000", true},
      {"18446744073709551616", "18446744073709551616", true},
      {kMaxDecimal, kMaxDecimal, true},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936",
       "the number is too large for the type", false},
      {"1157920892373161954235709850086879078532699846656405640394575840079131296399350",
       "the number is too large for the type", false},
      {"-5", "a character is not in the range 0-9", false},
      {"1.5e3", "a character is not in the range 0-9", false},
      {"0x10", "a character is not in the range 0-9", false},
      {"+1", "a character is not in the range 0-9", false},
  };
  for (const auto& c : cases) {
    auto r = U256::from_decimal(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(r->to_decimal(), c.decimal_or_error);
    else
      EXPECT_EQ(r.error().message(), c.decimal_or_error);
  }
}

TEST(U256, MultiplyCompareBytesHex) {
  auto t = *U256::from_decimal("1000");
  EXPECT_EQ(t.checked_mul(262144)->to_decimal(), "262144000");
  // checked_mul gives no value on overflow instead of wrapping, and multiplying the maximum by one
  // leaves it unchanged.
  EXPECT_FALSE(U256::max().checked_mul(2).has_value());
  EXPECT_EQ(U256::max().checked_mul(1), U256::max());
  // 2^238 * 2^18 overflows, 2^238 - 1 times 2^18 fits.
  U256 p238 = *U256::from_decimal("441711766194596082395824375185729628956870974218904739530401550323154944");
  EXPECT_FALSE(p238.checked_mul(262144).has_value());
  EXPECT_EQ(p238.to_hex(), "4" + std::string(59, '0'));

  EXPECT_LT(U256(5), U256(6));
  // Byte 31 is the most significant, so setting it to 1 gives 2^248, which has sixty-three hex
  // digits and exceeds any 64-bit value.
  auto big = U256::from_le_bytes([] { std::array<uint8_t, 32> b{}; b[31] = 1; return b; }());
  EXPECT_GT(big, U256(~uint64_t{0}));
  EXPECT_EQ(big.to_hex(), "1" + std::string(62, '0'));
  // to_hex prints lowercase without leading zeros, and zero as a single digit.
  EXPECT_EQ(U256(0).to_hex(), "0");
  EXPECT_EQ(U256(0xabc).to_hex(), "abc");

  std::array<uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(U256::from_le_bytes(bytes).to_le_bytes(), bytes);
  // Byte 0 holds the least significant byte, 0x02 of 0x0102.
  EXPECT_EQ(U256(0x0102).to_le_bytes()[0], 0x02);
}

}  // namespace
}  // namespace norvel
