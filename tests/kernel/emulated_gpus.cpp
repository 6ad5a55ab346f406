#include "emulated_gpus.hpp"

#include <cstdlib>

namespace {
// Before main, hence before the device layer first reads the variable.
const bool configured = [] { return setenv("NORVEL_EMULATED_GPUS", kernel_test::kEmulatedGpus, 1) == 0; }();
}  // namespace
