// Tensor maps of the emulated device: what the emulated cuTensorMapEncodeTiled
// keeps in the 128-byte descriptor, and the tiled copy global -> shared that
// cp.async.bulk.tensor performs with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace norvel::emu::ptx {

inline constexpr size_t kTensorMapBytes = 128;
inline constexpr uint32_t kTensorMapMaxRank = 5;

// Field values are the driver's enumerations (CUtensorMapDataType, ...).
struct TensorMap {
  uint32_t data_type = 0;
  uint32_t rank = 0;
  uint64_t address = 0;
  uint64_t dims[kTensorMapMaxRank] = {};
  uint64_t strides[kTensorMapMaxRank - 1] = {};  // bytes, of dimensions 1 .. rank-1
  uint32_t box[kTensorMapMaxRank] = {};
  uint32_t element_strides[kTensorMapMaxRank] = {};
  uint32_t interleave = 0;
  uint32_t swizzle = 0;
  uint32_t l2_promotion = 0;
  uint32_t oob_fill = 0;
};

// Bytes of one element of the data type; 0 for types the emulated device
// does not model (the packed sub-byte types) or does not know.
uint32_t element_bytes(uint32_t data_type);

// The swizzle span in bytes (0, 32, 64, 128) of a map's swizzle mode; none
// for the 128-byte modes with wider atoms, which the emulated copies lack.
std::optional<uint32_t> tensor_map_swizzle_span(uint32_t swizzle);

// The checks of the driver's encoder. Empty when the map is valid, else what
// is wrong with it.
std::string validate(const TensorMap& map);

// Writes `map` into the 128-byte descriptor.
void store(const TensorMap& map, void* descriptor);
// The map a descriptor holds; none for bytes that no encoder wrote.
std::optional<TensorMap> load(const void* descriptor);

// Reads `bytes` of global memory at `address`; false when they are not
// device memory.
using GlobalRead = std::function<bool(uint64_t address, void* out, size_t bytes)>;

// Writes `n` bytes (one 16-byte chunk) to shared memory at `address`; false
// stops the copy (the writer reports why).
using SharedWrite = std::function<bool(uint32_t address, const uint8_t* bytes, uint32_t n)>;

// The box at `coords` (innermost first, signed) copied into shared memory at
// byte address `dst`, laid out densely (innermost dimension contiguous) and
// swizzled by the map's mode. Elements outside the tensor are zero. The
// bytes written are the whole box, as the transaction count sees them; none,
// with `error` set, when the copy cannot be performed (or `write` refused).
std::optional<uint32_t> copy_tile_to_shared(const TensorMap& map, std::span<const int32_t> coords, uint32_t dst,
                                            const GlobalRead& read, const SharedWrite& write, std::string* error);
// The same into a block's shared memory `smem`, which must hold the box.
std::optional<uint32_t> copy_tile_to_shared(const TensorMap& map, std::span<const int32_t> coords,
                                            std::span<uint8_t> smem, uint32_t dst, const GlobalRead& read,
                                            std::string* error);

// Bytes that copy_tile_to_shared writes for the map's box.
uint32_t box_bytes(const TensorMap& map);

}  // namespace norvel::emu::ptx
