#include "main/autotune.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

// A GPU of 1 GiB: no candidate's need fits, so nothing is measured.
TEST(Autotune, NoCandidateFitsGivesTheDefaultShape) {
  setenv("NORVEL_EMULATED_GPUS", "small,8.9,128,1", 1);
  testing::internal::CaptureStderr();
  auto shape = autotune_shape(0, 2048, dummy_job(2048), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "  tuning  : optimizing for your GPU...\n");
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->m, 16384u);
  EXPECT_EQ(shape->n, 16384u);
  // A device whose memory cannot be read measures nothing either.
  auto missing = autotune_shape(3, 2048, dummy_job(2048), 1);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->m, 16384u);
}

}  // namespace
}  // namespace norvel
