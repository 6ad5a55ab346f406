// The tensor-map encoder on the CUDA runtime's path, in a process that runs
// without emulated GPUs: when the runtime cannot hand over the driver's
// encoder, the encoding fails with unknown error (999), the code CuTe then
// reports, rather than with a code of its own.
#include <gtest/gtest.h>

#include <cuda.h>

#include <cstdlib>
#include <vector>

#include "device/device.hpp"

namespace {

// Before main, hence before the device layer first reads the variable.
const bool unemulated = unsetenv("NORVEL_EMULATED_GPUS") == 0;

TEST(TensorMapEncoderFetch, AnEncoderTheRuntimeCannotFetchIsUnknownError) {
  ASSERT_TRUE(unemulated);
  ASSERT_FALSE(norvel::dev::emulated());
  int gpus = 0;
  if (norvel::dev::get_device_count(&gpus) == norvel::dev::status::success && gpus > 0) {
    GTEST_SKIP() << "a GPU driver is present, so the encoder can be fetched";
  }
  alignas(64) CUtensorMap map{};
  std::vector<unsigned char> data(128 * 128);
  const cuuint64_t dims[2] = {128, 128};
  const cuuint64_t strides[1] = {128};
  const cuuint32_t box[2] = {128, 128};
  const cuuint32_t element_strides[2] = {1, 1};
  EXPECT_EQ(cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, data.data(), dims, strides, box,
                                   element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B,
                                   CU_TENSOR_MAP_L2_PROMOTION_L2_128B, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_ERROR_UNKNOWN);
}

}  // namespace
