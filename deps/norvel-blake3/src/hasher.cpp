#include "hasher.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/parallel_for.hpp"

#include "blake3_internal.hpp"
#include "base/error.hpp"

namespace norvel_blake3 {

// CVs are eight little-endian words; on this target their bytes are the words.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Hash32) == 32 && alignof(Hash32) == 1);

namespace {

// Parent pairs hashed together by one many-input call.
constexpr size_t kPairsPerGroup = 256;

Hash32 words_to_bytes(const std::array<uint32_t, 8>& words) {
  Hash32 out;
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

}  // namespace

Blake3Hasher::Blake3Hasher(const Hash32& key_bytes) : key(key_bytes) {
  std::memcpy(key_words.data(), key_bytes.data(), key_bytes.size());
}

Hash32 Blake3Hasher::chunk_cv(std::span<const uint8_t> chunk, uint64_t counter) const {
  NORVEL_INVARIANT(chunk.size() <= kChunkLen, "chunk longer than 1024 bytes");
  std::array<uint32_t, 8> cv = key_words;
  // An empty chunk is one empty block, as in the BLAKE3 standard.
  const size_t blocks = std::max<size_t>(1, (chunk.size() + kBlockLen - 1) / kBlockLen);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t len = std::min(kBlockLen, chunk.size() - b * kBlockLen);
    uint8_t block[kBlockLen] = {};
    if (len > 0) std::memcpy(block, chunk.data() + b * kBlockLen, len);
    uint8_t block_flags = flags;
    if (b == 0) block_flags |= kFlagChunkStart;
    if (b + 1 == blocks) block_flags |= kFlagChunkEnd;
    blake3_compress_in_place(cv.data(), block, static_cast<uint8_t>(len), counter, block_flags);
  }
  return words_to_bytes(cv);
}

namespace {

Hash32 compress_pair(const std::array<uint32_t, 8>& key_words, const Hash32& left,
                     const Hash32& right, uint8_t flags) {
  uint8_t block[kBlockLen];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::array<uint32_t, 8> cv = key_words;
  blake3_compress_in_place(cv.data(), block, kBlockLen, 0, flags);
  return words_to_bytes(cv);
}

}  // namespace

Hash32 Blake3Hasher::parent_cv(const Hash32& left, const Hash32& right) const {
  return compress_pair(key_words, left, right, flags | kFlagParent);
}

Hash32 Blake3Hasher::merge_root(const Hash32& left, const Hash32& right) const {
  return compress_pair(key_words, left, right, flags | kFlagParent | kFlagRoot);
}

Level Blake3Hasher::hash_chunks(std::span<const uint8_t> data) const {
  Level out(chunk_count(data.size()));
  hash_chunks_into(data, out);
  return out;
}

void Blake3Hasher::hash_chunks_into(std::span<const uint8_t> data, std::span<Hash32> out,
                                    uint8_t* copy_to) const {
  NORVEL_INVARIANT(out.size() == chunk_count(data.size()), "one CV per chunk");
  const size_t full_chunks = data.size() / kChunkLen;
  const size_t groups = (full_chunks + kChunksPerGroup - 1) / kChunksPerGroup;
  norvel::parallel_for(tbb::blocked_range<size_t>(0, groups), [&](const tbb::blocked_range<size_t>& r) {
    const uint8_t* inputs[kChunksPerGroup];
    for (size_t g = r.begin(); g != r.end(); ++g) {
      const size_t first = g * kChunksPerGroup;
      const size_t count = std::min(kChunksPerGroup, full_chunks - first);
      const uint8_t* src = data.data() + first * kChunkLen;
      if (copy_to) {
        // Copy first, then hash the copy while it is still in cache.
        uint8_t* dst = copy_to + first * kChunkLen;
        std::memcpy(dst, src, count * kChunkLen);
        src = dst;
      }
      for (size_t i = 0; i < count; ++i) inputs[i] = src + i * kChunkLen;
      blake3_hash_many(inputs, count, kBlocksPerChunk, key_words.data(), first, true, flags,
                       kFlagChunkStart, kFlagChunkEnd, out[first].data());
    }
  });
  if (full_chunks < out.size()) {
    const auto tail = data.subspan(full_chunks * kChunkLen);
    if (copy_to) std::memcpy(copy_to + full_chunks * kChunkLen, tail.data(), tail.size());
    out[full_chunks] = chunk_cv(tail, full_chunks);
  }
}

Level Blake3Hasher::combine_layer(std::span<const Hash32> level) const {
  const size_t pairs = level.size() / 2;
  Level next((level.size() + 1) / 2);
  const size_t groups = (pairs + kPairsPerGroup - 1) / kPairsPerGroup;
  // Neighbouring CVs are contiguous, so each pair is one 64-byte parent block,
  // and many parents go through one SIMD call.
  norvel::parallel_for(tbb::blocked_range<size_t>(0, groups), [&](const tbb::blocked_range<size_t>& r) {
    const uint8_t* inputs[kPairsPerGroup];
    for (size_t g = r.begin(); g != r.end(); ++g) {
      const size_t first = g * kPairsPerGroup;
      const size_t count = std::min(kPairsPerGroup, pairs - first);
      for (size_t i = 0; i < count; ++i) inputs[i] = level[2 * (first + i)].data();
      blake3_hash_many(inputs, count, 1, key_words.data(), 0, false, flags | kFlagParent, 0, 0,
                       next[first].data());
    }
  });
  if (level.size() % 2 == 1) next.back() = level.back();
  return next;
}

}  // namespace norvel_blake3
