#include "emulated/ptx/tensor_map.hpp"

#include <cstring>
#include <vector>

#include "emulated/ptx/swizzle.hpp"

namespace norvel::emu::ptx {
namespace {

// The descriptor's layout (ours: the format is opaque to the program).
constexpr char kTag[4] = {'N', 'T', 'M', '1'};
constexpr size_t kAtAddress = 16, kAtDims = 24, kAtStrides = 64, kAtBox = 96;
static_assert(kAtBox + 4 * kTensorMapMaxRank <= kTensorMapBytes);

constexpr uint32_t kInterleaveNone = 0, kInterleave32B = 2;
constexpr uint32_t kSwizzle32B = 1;
constexpr uint32_t kOobFillNan = 1;

bool is_float(uint32_t data_type) { return data_type >= 6 && data_type <= 12; }

uint32_t box_count(const TensorMap& map, uint32_t dim) {
  // The innermost dimension is traversed whole: its element stride is ignored.
  const uint32_t step = dim == 0 && map.interleave == kInterleaveNone ? 1 : map.element_strides[dim];
  return (map.box[dim] + step - 1) / step;
}

}  // namespace

uint32_t element_bytes(uint32_t data_type) {
  static constexpr uint32_t bytes[] = {1, 2, 4, 4, 8, 8, 2, 4, 8, 2, 4, 4, 4};
  return data_type < std::size(bytes) ? bytes[data_type] : 0;
}

std::optional<uint32_t> tensor_map_swizzle_span(uint32_t swizzle) {
  switch (swizzle) {
    case 0: return 0;
    case 1: return 32;
    case 2: return 64;
    case 3: return 128;
    default: return std::nullopt;
  }
}

std::string validate(const TensorMap& map) {
  const uint32_t esize = element_bytes(map.data_type);
  if (esize == 0) return "data type " + std::to_string(map.data_type) + " is not supported";
  if (map.rank == 0 || map.rank > kTensorMapMaxRank) return "rank must be 1 to 5";
  if (map.interleave > kInterleave32B) return "unknown interleave";
  if (map.interleave != kInterleaveNone && map.rank < 3) return "an interleaved map needs rank 3 or more";
  if (map.swizzle > 6) return "unknown swizzle";
  if (map.l2_promotion > 3) return "unknown L2 promotion";
  if (map.oob_fill > kOobFillNan) return "unknown out-of-bounds fill";
  if (map.oob_fill == kOobFillNan && !is_float(map.data_type)) return "NaN fill needs a floating-point type";
  const uint64_t align = map.interleave == kInterleave32B ? 32 : 16;
  if (map.address % align != 0) return "global address not aligned to " + std::to_string(align) + " bytes";
  for (uint32_t i = 0; i < map.rank; ++i) {
    if (map.dims[i] == 0 || map.dims[i] > (uint64_t(1) << 32)) return "dimension out of range";
    if (map.box[i] == 0 || map.box[i] > 256) return "box size must be 1 to 256";
    if (map.element_strides[i] == 0 || map.element_strides[i] > 8) return "element stride must be 1 to 8";
  }
  for (uint32_t i = 0; i + 1 < map.rank; ++i) {
    if (map.strides[i] % align != 0 || map.strides[i] >= (uint64_t(1) << 40))
      return "stride must be a multiple of " + std::to_string(align) + " below 2^40";
  }
  const uint64_t inner = uint64_t(map.box[0]) * esize;
  if (map.interleave == kInterleaveNone) {
    if (inner % 16 != 0) return "box inner dimension must be a multiple of 16 bytes";
    const std::optional<uint32_t> span = tensor_map_swizzle_span(map.swizzle);
    const uint64_t limit = span ? *span : 128;
    if (map.swizzle != 0 && inner > limit) return "box inner dimension exceeds the swizzle span";
  } else if (map.interleave == kInterleave32B && map.swizzle != kSwizzle32B) {
    return "32-byte interleave needs the 32-byte swizzle";
  }
  return {};
}

void store(const TensorMap& map, void* descriptor) {
  auto* d = static_cast<uint8_t*>(descriptor);
  std::memset(d, 0, kTensorMapBytes);
  std::memcpy(d, kTag, sizeof kTag);
  d[4] = uint8_t(map.data_type);
  d[5] = uint8_t(map.rank);
  d[6] = uint8_t(map.interleave);
  d[7] = uint8_t(map.swizzle);
  d[8] = uint8_t(map.l2_promotion);
  d[9] = uint8_t(map.oob_fill);
  for (uint32_t i = 0; i < kTensorMapMaxRank; ++i) d[10 + i] = uint8_t(map.element_strides[i]);
  std::memcpy(d + kAtAddress, &map.address, 8);
  std::memcpy(d + kAtDims, map.dims, sizeof map.dims);
  std::memcpy(d + kAtStrides, map.strides, sizeof map.strides);
  std::memcpy(d + kAtBox, map.box, sizeof map.box);
}

std::optional<TensorMap> load(const void* descriptor) {
  const auto* d = static_cast<const uint8_t*>(descriptor);
  if (std::memcmp(d, kTag, sizeof kTag) != 0) return std::nullopt;
  TensorMap map;
  map.data_type = d[4];
  map.rank = d[5];
  map.interleave = d[6];
  map.swizzle = d[7];
  map.l2_promotion = d[8];
  map.oob_fill = d[9];
  for (uint32_t i = 0; i < kTensorMapMaxRank; ++i) map.element_strides[i] = d[10 + i];
  std::memcpy(&map.address, d + kAtAddress, 8);
  std::memcpy(map.dims, d + kAtDims, sizeof map.dims);
  std::memcpy(map.strides, d + kAtStrides, sizeof map.strides);
  std::memcpy(map.box, d + kAtBox, sizeof map.box);
  if (!validate(map).empty()) return std::nullopt;
  return map;
}

uint32_t box_bytes(const TensorMap& map) {
  uint32_t bytes = map.box[0] * element_bytes(map.data_type);
  for (uint32_t i = 1; i < map.rank; ++i) bytes *= box_count(map, i);
  return bytes;
}

std::optional<uint32_t> copy_tile_to_shared(const TensorMap& map, std::span<const int32_t> coords, uint32_t dst,
                                            const GlobalRead& read, const SharedWrite& write, std::string* error) {
  const auto fail = [&](std::string what) -> std::optional<uint32_t> {
    *error = std::move(what);
    return std::nullopt;
  };
  if (coords.size() != map.rank) return fail("the copy has " + std::to_string(coords.size()) +
                                             " coordinates for a map of rank " + std::to_string(map.rank));
  if (map.interleave != kInterleaveNone) return fail("interleaved tensor maps are not modelled");
  const std::optional<uint32_t> span = tensor_map_swizzle_span(map.swizzle);
  if (!span) return fail("swizzle mode " + std::to_string(map.swizzle) + " is not modelled");
  if (dst % 128 != 0) return fail("shared destination not aligned to 128 bytes");

  const uint32_t bytes = box_bytes(map);
  const uint32_t esize = element_bytes(map.data_type);
  const uint32_t row_elems = map.box[0], row_bytes = row_elems * esize;
  std::vector<uint8_t> row(row_bytes);
  uint32_t index[kTensorMapMaxRank] = {};  // box position of dimensions 1 .. rank-1
  for (uint32_t written = 0; written < bytes; written += row_bytes) {
    // The row's outer coordinates, and whether it lies inside the tensor at all.
    bool inside = true;
    uint64_t base = map.address;
    for (uint32_t d = 1; d < map.rank; ++d) {
      const int64_t c = int64_t(coords[d]) + int64_t(index[d]) * map.element_strides[d];
      if (c < 0 || uint64_t(c) >= map.dims[d]) inside = false;
      else base += uint64_t(c) * map.strides[d - 1];
    }
    std::fill(row.begin(), row.end(), uint8_t(0));
    if (inside) {
      // The in-bounds run of the innermost dimension is one contiguous read.
      const int64_t first = std::max<int64_t>(coords[0], 0);
      const int64_t last = std::min<int64_t>(int64_t(coords[0]) + row_elems, int64_t(map.dims[0]));
      if (first < last) {
        const size_t at = size_t(first - coords[0]) * esize, n = size_t(last - first) * esize;
        if (!read(base + uint64_t(first) * esize, row.data() + at, n))
          return fail("the tensor map's global memory is not device memory");
      }
    }
    // A swizzle moves whole 16-byte chunks.
    for (uint32_t b = 0; b < row_bytes; b += 16)
      if (!write(swizzle_address(dst + written + b, *span), row.data() + b, 16)) return fail("shared write refused");
    for (uint32_t d = 1; d < map.rank && ++index[d] == box_count(map, d); ++d) index[d] = 0;
  }
  return bytes;
}

std::optional<uint32_t> copy_tile_to_shared(const TensorMap& map, std::span<const int32_t> coords,
                                            std::span<uint8_t> smem, uint32_t dst, const GlobalRead& read,
                                            std::string* error) {
  // A swizzled row may land anywhere in its 128-byte line.
  if ((uint64_t(dst) + box_bytes(map) + 127) / 128 * 128 > smem.size()) {
    *error = "the box does not fit in shared memory";
    return std::nullopt;
  }
  const SharedWrite write = [smem](uint32_t address, const uint8_t* bytes, uint32_t n) {
    std::copy(bytes, bytes + n, smem.begin() + address);
    return true;
  };
  return copy_tile_to_shared(map, coords, dst, read, write, error);
}

}  // namespace norvel::emu::ptx
