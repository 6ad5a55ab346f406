#include "emulated_gpus.hpp"

#include <cstdlib>

namespace {
// Before main, hence before the device layer first reads the variable. A
// test that needs other GPUs in a child process passes them in
// NORVEL_KERNEL_TEST_GPUS.
const bool configured = [] {
  const char* other = std::getenv("NORVEL_KERNEL_TEST_GPUS");
  return setenv("NORVEL_EMULATED_GPUS", other != nullptr ? other : kernel_test::kEmulatedGpus, 1) == 0;
}();
}  // namespace
