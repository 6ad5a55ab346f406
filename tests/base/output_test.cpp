#include "base/output.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Printable, EscapesControlAndFormatCharactersOnly) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"share rejected: low difficulty", "share rejected: low difficulty"},
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\r\n\tend\x1f\x7f", "line\\r\\n\\tend\\x1f\\x7f"},
      // C1 controls in UTF-8, at both ends of their range; U+00A0 and
      // other characters stay.
      {"\u0080\u009b[31m\u009f", "\\u{80}\\u{9b}[31m\\u{9f}"},
      {"\u00a0é€😀\\ \"", "\u00a0é€😀\\ \""},
      {"\xc2", "\xc2"},  // a lone lead byte is not a control character
      // Format characters: the bidirectional controls at both ends of their
      // ranges, marks, joiners, the byte-order mark, a tag; their neighbours
      // (U+2029, U+2030, U+2065 is unassigned but not Cf, U+E0080) stay.
      {"a\u202eb\u202ac\u2066d\u2069e", "a\\u{202e}b\\u{202a}c\\u{2066}d\\u{2069}e"},
      {"\u200e\u200f\u200b\u200d\u061c\ufeff\u00ad\U000e0041",
       "\\u{200e}\\u{200f}\\u{200b}\\u{200d}\\u{61c}\\u{feff}\\u{ad}\\u{e0041}"},
      {"\u2029\u2030\u2065\U000e0080", "\u2029\u2030\u2065\U000e0080"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(Printable, ALongTextIsCutAfterItsFirstThousandPrintedCharacters) {
  const std::string a1000(1000, 'a');
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {a1000, a1000},
      {a1000 + "b", a1000 + "\u2026 (1001 bytes)"},
      // Characters, not bytes: 1001 two-byte letters keep 1000.
      {repeat("é", 1001), repeat("é", 1000) + "\u2026 (2002 bytes)"},
      // Escapes count as printed and are never split.
      {std::string(300, '\x1b'), repeat("\\x1b", 250) + "\u2026 (300 bytes)"},
      {std::string(999, 'a') + "\n", std::string(999, 'a') + "\u2026 (1000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in.size();
}

TEST(Printable, AnErrorKeepsItsChainWithEveryMessageEscaped) {
  Error e = Error("bad \x1b[0m").context("parse response: {\n").context("submit");
  Error p = printable(e);
  EXPECT_EQ(p.messages(), (std::vector<std::string>{"submit", "parse response: {\\n", "bad \\x1b[0m"}));
  EXPECT_EQ(printable(Error("\t")).chain(), "\\t");
  const std::string answer(900 * 1024, 'x');
  EXPECT_EQ(printable(Error("parse error").context("parse response: " + answer)).chain(),
            "parse response: " + answer.substr(0, 1000 - 16) + "\u2026 (921616 bytes): parse error");
}

}  // namespace
}  // namespace norvel
