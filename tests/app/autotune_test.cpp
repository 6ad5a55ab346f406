#include "main/autotune.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "device/device.hpp"
#include "emulated/emulated_device.hpp"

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

// Attempts of a faulted GPU fail at once; a candidate whose preparation or
// attempts fail must not win as the fastest.
TEST(Autotune, AFailingCandidateIsSkipped) {
  setenv("NORVEL_EMULATED_GPUS", "big,8.9,128,2", 1);
  setenv("NORVEL_AUTOTUNE_ITERS", "5", 1);
  // Leave 1.8e9 bytes free: only 8192x16384 fits (need 1879048192 bytes).
  ASSERT_EQ(dev::set_device(0), 0);
  void* reserved = nullptr;
  ASSERT_EQ(dev::malloc_device(&reserved, (2ull << 30) - 1800000000ull), 0);
  emu::fault_after_launches(0, 0);
  testing::internal::CaptureStderr();
  auto shape = autotune_shape(0, 2048, dummy_job(2048), 1);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shape.ok()) << shape.error().chain();
  EXPECT_EQ(shape->m, 16384u);
  EXPECT_EQ(shape->n, 16384u);
}

}  // namespace
}  // namespace norvel
