#include "base/output.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

TEST(Printable, EscapesControlCharactersOnly) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(Printable, AnErrorKeepsItsChainWithEveryMessageEscaped) {
  Error e = Error("bad \x1b[0m").context("parse response: {\n").context("submit");
  Error p = printable(e);
  EXPECT_EQ(p.messages(), (std::vector<std::string>{"submit", "parse response: {\\n", "bad \\x1b[0m"}));
  EXPECT_EQ(printable(Error("\t")).chain(), "\\t");
}

}  // namespace
}  // namespace norvel
