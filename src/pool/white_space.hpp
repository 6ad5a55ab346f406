// Trimming of Unicode White_Space characters from UTF-8 text.
#pragma once

#include <string_view>

namespace norvel::pool {

std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace norvel::pool
