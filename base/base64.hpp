// Base64 with the standard alphabet, padded, and canonical on decode.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace norvel {

std::string base64_encode(std::span<const uint8_t> bytes);

// Accepts exactly the texts base64_encode produces: length a multiple of 4,
// only alphabet characters before the padding, "=" or "==" only where the byte
// count needs it, and no set bits left over in the last character.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace norvel
