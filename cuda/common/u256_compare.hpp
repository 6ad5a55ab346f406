// 256-bit compare of two values held as 8 little-endian u32 words, most
// significant word last.
#pragma once

#include <cstdint>

#include "common/hd.hpp"

namespace norvel::kc {

// True when value <= bound.
NORVEL_HD bool u256_at_most(const uint32_t value[8], const uint32_t bound[8]) {
  for (int i = 7; i >= 0; --i) {
    if (value[i] != bound[i]) return value[i] < bound[i];
  }
  return true;
}

}  // namespace norvel::kc
