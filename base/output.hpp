// Standard error output: every line is written whole under one process lock.
// The program writes nothing to standard output.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norvel {

void eprint(std::string_view text);

template <typename... Args>
void eprintf(fmt::format_string<Args...> f, Args&&... args) {
  eprint(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace norvel
