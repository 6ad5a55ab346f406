/*
 * Classifies an error as transient by substring search over its lower-cased chain text.
 */
#include "pool/transient.hpp"

#include <array>
#include <string_view>

namespace norvel::pool {

bool is_transient(const Error& error) {
  static constexpr std::array<std::string_view, 15> kMarkers = {
      "connect",     "timed out",  "timeout",     "refused",         "handshake",
      "closed connection", "reset", "unreachable", "broken pipe",     "os error",
      "would block", "resolve",    "name or service", "no route",     "without a response"};
  // The whole chain is searched, so a marker in any layer makes the error transient. Example: a
  // "connect host:port" context over any cause.
  std::string text = error.chain();
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view marker : kMarkers)
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace norvel::pool
