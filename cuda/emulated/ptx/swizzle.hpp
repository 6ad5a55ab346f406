// The shared-memory swizzle that tensor-map copies write with and wgmma
// operand descriptors read with: within each 1024-byte repeat, the 16-byte
// chunk index (address bits 4..6) is XORed with the 128-byte row index (bits
// 7..9), over as many bits as the swizzle span has chunks.
#pragma once

#include <cstdint>

namespace norvel::emu::ptx {

// Span in bytes: 0 (none), 32, 64 or 128.
inline uint32_t swizzle_address(uint32_t address, uint32_t span) {
  if (span == 0) return address;
  const uint32_t mask = span / 16 - 1;  // 1, 3 or 7 chunk bits
  return address ^ (((address >> 7) & mask) << 4);
}

}  // namespace norvel::emu::ptx
