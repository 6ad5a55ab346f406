// wgmma of the emulated device: the shared-memory matrix descriptor, the
// K-major operand it describes, and the warpgroup product m64nNk32 with 8-bit
// integer operands and 32-bit accumulators.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvel::emu::ptx {

inline constexpr int kWgmmaM = 64;
inline constexpr int kWgmmaK8 = 32;  // K of the 8-bit integer forms
inline constexpr int kWarpgroupThreads = 128;

struct MatrixDescriptor {
  uint32_t start = 0;        // byte address in shared memory
  uint32_t leading = 0;      // leading dimension byte offset (K direction)
  uint32_t stride = 0;       // stride dimension byte offset (8-row groups)
  uint32_t base_offset = 0;  // of a swizzle pattern that starts off its boundary
  uint32_t swizzle = 0;      // span in bytes: 0, 32, 64 or 128
};

// Bits 0-13 start, 16-29 leading, 32-45 stride (each in units of 16 bytes),
// 49-51 base offset, 62-63 swizzle (0 none, 1 128 B, 2 64 B, 3 32 B).
MatrixDescriptor decode_matrix_descriptor(uint64_t bits);

// The shared byte address of element (row, kbyte) of a K-major operand.
uint32_t kmajor_address(const MatrixDescriptor& desc, uint32_t row, uint32_t kbyte);

// The row and column of accumulator register `reg` of warpgroup thread
// `thread`: warp w holds rows 16w .. 16w+15; each 8-column group j has four
// registers, (r, c), (r, c+1), (r+8, c), (r+8, c+1) with r = lane / 4 and
// c = 8j + 2 (lane % 4).
struct FragmentPosition {
  int row, col;
};
FragmentPosition accumulator_position(int thread, int reg);

// Reads `n` bytes (one 16-byte chunk of a row) of shared memory at `address`;
// false stops the read (the reader reports why).
using SharedRead = std::function<bool(uint32_t address, uint8_t* out, uint32_t n)>;

// Rows [row0, row0 + rows) x 32 bytes of a K-major operand, row by row; none,
// with `error` set, for a descriptor the emulated device does not model or
// a read that `read` refused.
std::optional<std::vector<uint8_t>> read_kmajor_operand(const MatrixDescriptor& desc, int row0, int rows,
                                                        const SharedRead& read, std::string* error);

// D = A * B^T (+ D when scale_d) for A 64 x 32 and B N x 32 (both K-major,
// row by row), for warpgroup threads [first, first + threads): `accum`
// holds their N/2 registers each, thread-major. Only the rows of A that
// those threads hold are read.
void wgmma_s8_product(int n, std::span<const uint8_t> a, bool a_signed, std::span<const uint8_t> b, bool b_signed,
                      bool scale_d, std::span<int32_t> accum, int first = 0, int threads = kWarpgroupThreads);

}  // namespace norvel::emu::ptx
