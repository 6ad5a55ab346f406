// One-call BLAKE3: plain hash, or keyed hash with a 32-byte key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace norvel_blake3 {

using Hash32 = std::array<uint8_t, 32>;

Hash32 blake3_digest(std::span<const uint8_t> data, const std::optional<Hash32>& key = std::nullopt);

}  // namespace norvel_blake3
