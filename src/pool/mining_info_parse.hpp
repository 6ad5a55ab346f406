// Turning a pool's job object into MiningInfo.
#pragma once

#include "main/mining_info.hpp"
#include "pool/json_value.hpp"
#include "base/error.hpp"

namespace norvel::pool {

// The job object is the `result` of getMiningInfo or the `params` of a
// mining.notify push: `incomplete_header_bytes` (canonical padded Base64) and
// `target` (a decimal 256-bit number, as a string or a bare number).
Result<MiningInfo> parse_mining_info(const JsonValue& job);

}  // namespace norvel::pool
