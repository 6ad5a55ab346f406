#include "padding.hpp"

#include "chunk.hpp"

namespace norvel_blake3 {

std::vector<uint8_t> pad_to_chunk_boundary(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(chunk_count(data.size()) * kChunkLen);
  out.assign(data.begin(), data.end());
  return pad_to_chunk_boundary(std::move(out));
}

std::vector<uint8_t> pad_to_chunk_boundary(std::vector<uint8_t>&& data) {
  data.resize(chunk_count(data.size()) * kChunkLen, 0);
  return std::move(data);
}

}  // namespace norvel_blake3
