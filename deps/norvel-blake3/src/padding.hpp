// Zero padding of a matrix to whole 1024-byte chunks before it is committed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace norvel_blake3 {

// The bytes followed by zeros up to the next multiple of 1024; a length that
// is already a multiple (including 0) is returned unchanged.
std::vector<uint8_t> pad_to_chunk_boundary(std::span<const uint8_t> data);
// The same, in place: no copy for a caller that hands its buffer over.
std::vector<uint8_t> pad_to_chunk_boundary(std::vector<uint8_t>&& data);

}  // namespace norvel_blake3
