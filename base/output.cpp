#include "base/output.hpp"

#include <cstdio>
#include <mutex>

namespace norvel {

void eprint(std::string_view text) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace norvel
