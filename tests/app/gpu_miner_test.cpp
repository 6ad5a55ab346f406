#include "gpu/gpu_miner.hpp"

#include <gtest/gtest.h>

namespace norvel::gpu {
namespace {

TEST(HitIndex, SplitsIntoTiles) {
  EXPECT_EQ(tile_of_hit(-1, 7), std::nullopt);
  EXPECT_EQ(tile_of_hit(-5, 7), std::nullopt);
  EXPECT_EQ(tile_of_hit(0, 7), (Tile{0, 0}));
  EXPECT_EQ(tile_of_hit(20, 7), (Tile{2, 6}));
}

}  // namespace
}  // namespace norvel::gpu
