#include "base/output.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace norvel {

void eprint(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls (CSI among them), in UTF-8.
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error printable(const Error& error) {
  const auto& messages = error.messages();
  Error out(printable(messages.back()));
  for (size_t i = messages.size() - 1; i-- > 0;) out = std::move(out).context(printable(messages[i]));
  return out;
}

}  // namespace norvel
