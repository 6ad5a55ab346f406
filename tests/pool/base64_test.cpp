/*
 * Checks the base64 codec both ways: encoding pads with = up to a multiple of four characters, and
 * decoding accepts only text the encoder could have produced, failing with a message that names
 * the length, offset or symbol.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case { std::string bytes; const char* text; };
  // The foobar prefixes cover each length mod 3: one byte gives two padding signs, two give one,
  // three give none; the last case is built with an explicit length because its bytes include a
  // zero.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00?", 4), "//4APw=="},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

// Offsets count characters from the start of the text; a trailing newline adds to the length, so
// it fails as a length error before any symbol is checked.
TEST(Base64, RefusesEveryNonCanonicalText) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9vYg", "invalid length 6: not a multiple of 4"},
      {"Zg=", "invalid length 3: not a multiple of 4"},
      {"Zh==", "invalid last symbol 'h' at offset 1: unused bits set"},
      {"Zm9=", "invalid last symbol '9' at offset 2: unused bits set"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg==Zm8=", "invalid padding at offset 2"},
      {"Zm-v", "invalid symbol '-' at offset 2"},
      {"Zm9v\n", "invalid length 5: not a multiple of 4"},
      {"Zm 9", "invalid symbol ' ' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace norvel
