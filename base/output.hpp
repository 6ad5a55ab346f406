// Standard error output: every line is written whole under one process lock.
// The program writes nothing to standard output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace norvel {

void eprint(std::string_view text);

// The text with its control characters escaped (\n, \r, \t, \x1b, \u{9b}
// for C1), everything else unchanged. Text from outside the program, and
// errors that may quote it, pass through this before they are printed, so
// that a peer cannot send escape sequences to the terminal.
std::string printable(std::string_view text);
// The error with each of its messages made printable.
Error printable(const Error& error);

template <typename... Args>
void eprintf(fmt::format_string<Args...> f, Args&&... args) {
  eprint(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace norvel
