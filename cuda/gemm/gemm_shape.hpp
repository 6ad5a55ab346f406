// Tile geometry of the search kernels, shared by the device kernels, their
// launchers and their CPU twins so that both sides agree on every size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/constants.hpp"

namespace norvel::gemm {

// Transcript: one word per 128 values of K (kc::kSliceK), at most 16 words per tile.
inline constexpr int kMaxSlices = 16;
inline constexpr int kCellWords = 16;

// Fixed tile patterns: a row tile is 2 rows (r, r + 8), a column tile 64 columns.
inline constexpr int kRowTileSpan = 8;

// gemm_g: block tile 128 x 256 x 64, 8 warps, 3-stage cp.async pipeline.
inline constexpr int kBlockM = 128;
inline constexpr int kBlockN = 256;
inline constexpr int kBlockK = 64;
inline constexpr int kThreads = 256;
inline constexpr int kStages = 3;
inline constexpr int kRowTilesPerBlock = 64;
inline constexpr int kColTilesPerBlock = 4;
inline constexpr int kCells = kRowTilesPerBlock * kColTilesPerBlock;
inline constexpr std::size_t kSmemAStage = std::size_t(kBlockM) * kBlockK;
inline constexpr std::size_t kSmemBStage = std::size_t(kBlockN) * kBlockK;
inline constexpr std::size_t kSmemCells = std::size_t(kCells) * kCellWords * 4;
inline constexpr std::size_t kSmemBytes = kStages * (kSmemAStage + kSmemBStage) + kSmemCells +
                                          kBlockM * 4 + kBlockN * 4;
static_assert(kSmemBytes == 91648);

// Bound kernel: one thread per tile.
inline constexpr int kBoundThreads = 256;

// Hopper fused kernel: persistent, 1 producer + 2 consumer warpgroups, K in
// 16 stages of 128 through a 4-slot ring.
inline constexpr int kTmaBlockM = 128;
inline constexpr int kTmaBlockN = 256;
inline constexpr int kTmaStageK = kc::kSliceK;
inline constexpr int kTmaThreads = 384;
inline constexpr int kTmaRing = 4;
inline constexpr int kTmaStages = 16;
inline constexpr int kTmaConsumerThreads = 256;
inline constexpr std::size_t kTmaSmemA = std::size_t(kTmaBlockM) * kTmaStageK;
inline constexpr std::size_t kTmaSmemB = std::size_t(kTmaBlockN) * kTmaStageK;
inline constexpr std::uint32_t kTmaStageBytes = kTmaSmemA + kTmaSmemB;
inline constexpr std::size_t kTmaSmemUsed = kTmaRing * (kTmaSmemA + kTmaSmemB) + 2 * kTmaRing * 8;
// Requested with slack for the 1024-byte alignment that the 128-byte swizzle needs.
inline constexpr std::size_t kTmaSmemBytes = 197632;
static_assert(kTmaSmemUsed <= kTmaSmemBytes);

// Hopper non-persistent kernel: block tile 192 x 256 x 64, 3 computing warpgroups, 2 stages.
inline constexpr int kGmmaBlockM = 192;
inline constexpr int kGmmaBlockN = 256;
inline constexpr int kGmmaBlockK = 64;
inline constexpr int kGmmaThreads = 384;
inline constexpr int kGmmaStages = 2;
inline constexpr std::size_t kGmmaSmemAStage = std::size_t(kGmmaBlockM) * kGmmaBlockK;
inline constexpr std::size_t kGmmaSmemBStage = std::size_t(kGmmaBlockN) * kGmmaBlockK;
inline constexpr std::size_t kGmmaSmemUsed = kGmmaStages * (kGmmaSmemAStage + kGmmaSmemBStage);
inline constexpr std::size_t kGmmaSmemBytes = 100096;
static_assert(kGmmaSmemUsed <= kGmmaSmemBytes);

}  // namespace norvel::gemm
