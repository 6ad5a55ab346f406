// Standard error output: every line is written whole under one process lock.
// The program writes nothing to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace norvel {

void eprint(std::string_view text);

// Controls (C0, DEL, C1) and Unicode format characters (the bidirectional
// controls among them): characters that must not reach the terminal as they
// are, since they can move its cursor or reorder what it shows.
bool is_terminal_control(char32_t c);

// The text with every character that `escape` gives a replacement for
// replaced, cut after kMaxPrintedChars printed characters (a replacement
// counts as its length and is never split), then "… (N bytes)" with the
// whole text's size, so that a peer cannot flood the terminal. Bytes that
// are no UTF-8 stay as they are.
using EscapeFunction = std::optional<std::string> (*)(char32_t c);
std::string escaped_text(std::string_view text, EscapeFunction escape);
inline constexpr size_t kMaxPrintedChars = 1000;

// escaped_text with \n, \r, \t, \x1b for the other C0 controls and DEL,
// \u{9b} for the other terminal controls (\u{202e}). Text from outside the
// program, and errors that may quote it, pass through this before they are
// printed.
std::string printable(std::string_view text);
// The error with each of its messages made printable.
Error printable(const Error& error);

template <typename... Args>
void eprintf(fmt::format_string<Args...> f, Args&&... args) {
  eprint(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace norvel
