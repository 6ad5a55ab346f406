// The 1024-byte chunk, the leaf of the BLAKE3 tree, and the BLAKE3 flags.
// No dependencies: the device kernels share these values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace norvel_blake3 {

inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;
using Chunk = std::array<uint8_t, kChunkLen>;

// BLAKE3 domain flags.
inline constexpr uint8_t kFlagChunkStart = 1;
inline constexpr uint8_t kFlagChunkEnd = 2;
inline constexpr uint8_t kFlagParent = 4;
inline constexpr uint8_t kFlagRoot = 8;
inline constexpr uint8_t kFlagKeyedHash = 16;

// Number of chunks covering `len` bytes (the last may be short).
constexpr uint64_t chunk_count(uint64_t len) { return (len + kChunkLen - 1) / kChunkLen; }

}  // namespace norvel_blake3
