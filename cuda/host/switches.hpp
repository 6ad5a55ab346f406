// Environment switches of the kernel library that are read once per process.
// Each cache is a function-local static, so concurrent first uses see one
// value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvel::kernel {

// A switch value as strtol with base 10 reads it (leading blanks and a sign
// accepted, parsing stops at the first other character, no digits is 0):
// non-zero is on. An unset variable is off.
bool switch_on(const std::optional<std::string>& value);

bool persist_a_l2_on();  // PERSIST_A_L2, first read at the first context creation
bool smem_noise_on();    // SMEM_NOISE, first read at the first fusion with K = 2048

}  // namespace norvel::kernel
