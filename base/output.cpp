#include "base/output.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace norvel {

void eprint(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Unicode's format characters (general category Cf, Unicode 15): invisible,
// and the bidirectional ones among them reorder the text around them.
constexpr std::pair<char32_t, char32_t> kFormatCharacters[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format_character(char32_t c) {
  for (auto [first, last] : kFormatCharacters)
    if (c >= first && c <= last) return true;
  return false;
}

std::optional<std::string> printable_escape(char32_t c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c == '\t') return "\\t";
  if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
  if (is_terminal_control(c)) return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  return std::nullopt;
}

}  // namespace

bool is_terminal_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || is_format_character(c);
}

std::string escaped_text(std::string_view text, EscapeFunction escape) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    auto cp = decode_utf8(text, i);
    const size_t bytes = cp ? cp->length : 1;
    std::optional<std::string> replaced = cp ? escape(cp->value) : std::nullopt;
    const size_t width = replaced ? replaced->size() : 1;
    if (chars + width > kMaxPrintedChars) return out + fmt::format("\u2026 ({} bytes)", text.size());
    if (replaced) {
      out += *replaced;
    } else {
      out.append(text.substr(i, bytes));
    }
    chars += width;
    i += bytes;
  }
  return out;
}

std::string printable(std::string_view text) { return escaped_text(text, printable_escape); }

Error printable(const Error& error) {
  const auto& messages = error.messages();
  Error out(printable(messages.back()));
  for (size_t i = messages.size() - 1; i-- > 0;) out = std::move(out).context(printable(messages[i]));
  return out;
}

}  // namespace norvel
