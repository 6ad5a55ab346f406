// Constants shared by the kernels, their CPU twins and the host code.
#pragma once

#include <cstdint>

#include "api/transcript.hpp"
#include "chunk.hpp"
#include "circuit/element_rules.hpp"

namespace norvel::kc {

// BLAKE3 domain flags.
inline constexpr uint32_t kChunkStart = norvel_blake3::kFlagChunkStart;
inline constexpr uint32_t kChunkEnd = norvel_blake3::kFlagChunkEnd;
inline constexpr uint32_t kParent = norvel_blake3::kFlagParent;
inline constexpr uint32_t kRoot = norvel_blake3::kFlagRoot;
inline constexpr uint32_t kKeyedHash = norvel_blake3::kFlagKeyedHash;

inline constexpr uint32_t kBlockLen = norvel_blake3::kBlockLen;
inline constexpr uint32_t kChunkLen = norvel_blake3::kChunkLen;
inline constexpr uint32_t kBlocksPerChunk = kChunkLen / kBlockLen;

// The rewrite of a resident B touches the last block of one chunk.
inline constexpr uint32_t kRewriteOffset = kChunkLen - kBlockLen;  // 960
inline constexpr uint32_t kRewriteDraws = kBlockLen / 8;

// Matrix generator (SplitMix64 finaliser over a Weyl sequence).
inline constexpr uint64_t kGenGolden = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kGenStride = 0xD2B74407B1CE6E93ull;
inline constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ull;
inline constexpr uint64_t kMix2 = 0x94D049BB133111EBull;

// B is generated from the worker seed XOR this constant.
inline constexpr uint64_t kSeedBXor = 0xD1B54A32D192ED03ull;

// Noise: rank of the factor rows, and the labels (text then zero bytes).
inline constexpr int kNoiseRank = zk_pow::kNoiseRank;
inline constexpr const char* kLabelA = zk_pow::kLabelTextA;
inline constexpr const char* kLabelB = zk_pow::kLabelTextB;

// K is folded in slices of this many values.
inline constexpr int kSliceK = zk_pow::kTranscriptSliceWidth;

// Thread-block sizes of the generation, commitment and noise kernels.
inline constexpr int kGenThreads = 256;
inline constexpr int kHashThreads = 128;
inline constexpr int kRewriteThreads = 128;
inline constexpr int kFuseThreads = 256;

}  // namespace norvel::kc
