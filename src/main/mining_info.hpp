// One pool job as received from getMiningInfo or a mining.notify push.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/u256.hpp"

namespace norvel {

struct MiningInfo {
  std::vector<uint8_t> header_bytes;  // decoded incomplete block header
  std::string header_text;            // the Base64 text as received, echoed on submit
  std::string target_text;            // decimal digits
  norvel::U256 target_value;
};

}  // namespace norvel
