/*
 * Checks that pad_to_chunk_boundary, from a span or from a moved vector, appends zero bytes up to
 * the next multiple of kChunkLen, leaving exact multiples and empty input unchanged.
 */
#include "padding.hpp"

#include <gtest/gtest.h>

#include "chunk.hpp"
#include "test_bytes.hpp"

namespace norvel_blake3 {
namespace {

TEST(PadToChunkBoundary, AppendsZerosUpToTheNextChunk) {
  const struct {
    size_t in, out;
  } cases[] = {{0, 0}, {1, 1024}, {1023, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}};
  for (const auto& c : cases) {
    const auto data = testing::random_bytes(c.in, c.in + 1);
    std::vector<uint8_t> expected = data;
    expected.resize(c.out, 0);
    EXPECT_EQ(pad_to_chunk_boundary(std::span<const uint8_t>(data)), expected) << c.in;
    auto moved = data;
    EXPECT_EQ(pad_to_chunk_boundary(std::move(moved)), expected) << c.in;
  }
}

}  // namespace
}  // namespace norvel_blake3
