/*
 * Trims white space from UTF-8 text one character at a time. At the end it steps back over
 * continuation bytes to find where a character starts; at the front it reads the lead byte's
 * length. Each character is decoded to a code point and checked against the listed set.
 */
#include "pool/white_space.hpp"

#include <cstdint>

namespace norvel::pool {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

uint32_t decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0) < 0x80 ? b(0) : 0xFFFD;  // a stray byte is no character
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The last character of `text` (at most 4 bytes), as a view.
std::string_view last_char(std::string_view text) {
  // Steps back over at most three continuation bytes (10xxxxxx). If the lead byte found does not
  // announce exactly that length, only the last byte is taken. Example: "a\x80" gives the one-byte
  // view "\x80", which decodes to 0xFFFD and stops trimming.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::string_view ch = text.substr(start);
  if (sequence_length(static_cast<unsigned char>(ch[0])) != ch.size()) return text.substr(text.size() - 1);
  return ch;
}

}  // namespace

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    std::string_view ch = last_char(text);
    if (!is_white_space(decode(ch))) break;
    text.remove_suffix(ch.size());
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_end(text);
  while (!text.empty()) {
    size_t n = sequence_length(static_cast<unsigned char>(text[0]));
    // A lead byte that promises more bytes than remain ends trimming, so a truncated sequence at
    // the front is kept.
    if (n > text.size() || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  return text;
}

}  // namespace norvel::pool
