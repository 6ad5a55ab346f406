#include "emulated/ptx/wgmma.hpp"

#include "emulated/ptx/swizzle.hpp"

namespace norvel::emu::ptx {

MatrixDescriptor decode_matrix_descriptor(uint64_t bits) {
  const auto field = [bits](int at, int width) { return uint32_t(bits >> at) & ((1u << width) - 1); };
  static constexpr uint32_t spans[] = {0, 128, 64, 32};
  return {field(0, 14) << 4, field(16, 14) << 4, field(32, 14) << 4, field(49, 3), spans[field(62, 2)]};
}

uint32_t kmajor_address(const MatrixDescriptor& desc, uint32_t row, uint32_t kbyte) {
  const uint32_t group = desc.start + (row / 8) * desc.stride;
  if (desc.swizzle == 0)  // core matrices of 8 rows x 16 bytes, one after the other along K
    return group + (kbyte / 16) * desc.leading + (row % 8) * 16 + kbyte % 16;
  // Rows of the swizzle span; K stays inside one row for these forms.
  return swizzle_address(group + (row % 8) * desc.swizzle + kbyte, desc.swizzle);
}

FragmentPosition accumulator_position(int thread, int reg) {
  const int warp = thread / 32, lane = thread % 32;
  return {16 * warp + lane / 4 + 8 * ((reg / 2) % 2), 8 * (reg / 4) + 2 * (lane % 4) + reg % 2};
}

std::optional<std::vector<uint8_t>> read_kmajor_operand(const MatrixDescriptor& desc, int row0, int rows,
                                                        const SharedRead& read, std::string* error) {
  if (desc.base_offset != 0) {
    *error = "matrix descriptor with a base offset is not modelled";
    return std::nullopt;
  }
  std::vector<uint8_t> out(size_t(rows) * kWgmmaK8);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < kWgmmaK8; k += 16) {  // a swizzle moves whole 16-byte chunks
      if (!read(kmajor_address(desc, uint32_t(row0 + r), uint32_t(k)), out.data() + size_t(r) * kWgmmaK8 + k, 16)) {
        *error = "matrix operand read refused";
        return std::nullopt;
      }
    }
  return out;
}

void wgmma_s8_product(int n, std::span<const uint8_t> a, bool a_signed, std::span<const uint8_t> b, bool b_signed,
                      bool scale_d, std::span<int32_t> accum, int first, int threads) {
  const auto value = [](uint8_t v, bool is_signed) { return is_signed ? int32_t(int8_t(v)) : int32_t(v); };
  const int regs = n / 2;
  for (int t = first; t < first + threads; ++t)
    for (int i = 0; i < regs; ++i) {
      const FragmentPosition p = accumulator_position(t, i);
      int32_t sum = 0;
      for (int k = 0; k < kWgmmaK8; ++k)
        sum += value(a[size_t(p.row) * kWgmmaK8 + k], a_signed) * value(b[size_t(p.col) * kWgmmaK8 + k], b_signed);
      int32_t& d = accum[size_t(t - first) * regs + i];
      // Wrapping as the tensor cores' 32-bit accumulators do.
      d = int32_t(uint32_t(scale_d ? d : 0) + uint32_t(sum));
    }
}

}  // namespace norvel::emu::ptx
