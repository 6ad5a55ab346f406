// Measured shape choice on one GPU.
#pragma once

#include <cstdint>

#include "main/job.hpp"
#include "main/shape_profile.hpp"
#include "base/error.hpp"

namespace norvel {

// Times every candidate that fits the device's free memory and keeps the
// fastest; 16384x16384 when none was measured. A candidate whose context
// cannot be created ends the tuning with that error.
Result<AutotuneShape> autotune_shape(int32_t device, uint64_t k, const Job& job, uint64_t seed);

}  // namespace norvel
