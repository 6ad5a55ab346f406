// Decoding UTF-8 one code point at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace norvel {

struct CodePoint {
  char32_t value;
  size_t length;  // bytes of its encoding
};

// The code point whose encoding starts at text[at]; none when the bytes there
// are no UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<CodePoint> decode_utf8(std::string_view text, size_t at);

bool is_valid_utf8(std::string_view text);

}  // namespace norvel
