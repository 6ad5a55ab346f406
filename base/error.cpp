#include "base/error.hpp"

#include <cstdio>
#include <stdexcept>

namespace norvel {

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    out += messages_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = messages_.front();
  if (messages_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (messages_.size() == 2) {
    out += "\n    " + messages_[1];
  } else {
    for (size_t i = 1; i < messages_.size(); ++i)
      out += fmt::format("\n    {}: {}", i - 1, messages_[i]);
  }
  return out;
}

// A broken invariant is a programming fault: it ends the thread that meets it
// (as an uncaught exception ends the process after printing the message).
void invariant_failed(const std::string& message) { throw std::logic_error(message); }

}  // namespace norvel
