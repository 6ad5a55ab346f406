#include "merkle.hpp"

#include <algorithm>
#include <bit>

#include "hasher.hpp"

namespace norvel_blake3 {

MerkleTree::MerkleTree(std::span<const uint8_t> data, const Hash32& key)
    : copied_data_(std::make_unique_for_overwrite<uint8_t[]>(data.size())),
      data_len_(data.size()),
      key_(key) {
  build(data, copied_data_.get());
}

MerkleTree::MerkleTree(std::vector<uint8_t>&& data, const Hash32& key)
    : moved_data_(std::move(data)), data_len_(moved_data_.size()), key_(key) {
  build(moved_data_, nullptr);
}

std::span<const uint8_t> MerkleTree::data() const {
  if (copied_data_) return {copied_data_.get(), data_len_};
  return moved_data_;
}

std::vector<uint8_t> MerkleTree::take_data() && {
  std::vector<uint8_t> out;
  if (copied_data_) out.assign(copied_data_.get(), copied_data_.get() + data_len_);
  else out = std::move(moved_data_);
  copied_data_.reset();
  data_len_ = 0;
  return out;
}

std::optional<Hash32> MerkleTree::root() const {
  if (layers_.back().empty()) return std::nullopt;
  return layers_.back().front();
}

void MerkleTree::build(std::span<const uint8_t> input, uint8_t* copy_to) {
  if (input.empty()) {
    layers_.emplace_back();
    return;
  }
  if (input.size() <= kChunkLen) {
    if (copy_to) std::copy(input.begin(), input.end(), copy_to);
    layers_.push_back({blake3_digest(input, key_)});
    return;
  }
  const Blake3Hasher hasher(key_);
  layers_.reserve(2 + std::bit_width(chunk_count(input.size())));
  layers_.emplace_back(chunk_count(input.size()));
  hasher.hash_chunks_into(input, layers_.back(), copy_to);
  while (layers_.back().size() >= 3) layers_.push_back(hasher.combine_layer(layers_.back()));
  const auto& top = layers_.back();
  layers_.push_back({hasher.merge_root(top[0], top[1])});
}

}  // namespace norvel_blake3
