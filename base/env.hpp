// Reading settings from the environment, and the recurring number forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace norvel {

// The variable's value when it is present and valid UTF-8 text (empty included).
std::optional<std::string> env_text(const char* name);
inline bool env_set(const char* name) { return env_text(name).has_value(); }

// Unsigned decimal: one optional leading '+', then one or more digits, nothing
// else; none on overflow beyond `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

// parse_unsigned of the variable, or `fallback` when unset or not a number.
uint64_t env_unsigned(const char* name, uint64_t fallback, uint64_t max = UINT64_MAX);

}  // namespace norvel
