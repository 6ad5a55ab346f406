#include "emulated_gpus.hpp"

#include <cstdlib>
#include <string>

#include "device/device.hpp"
#include "emulated/emulated_device.hpp"

namespace {
// Before main, hence before the device layer first reads the variable. A
// test that needs other GPUs in a child process passes them in
// NORVEL_KERNEL_TEST_GPUS.
// A jitter run names its seed in NORVEL_TEST_JITTER as seed:held-back streams.
const bool configured = [] {
  const char* other = std::getenv("NORVEL_KERNEL_TEST_GPUS");
  if (const char* jitter = std::getenv("NORVEL_TEST_JITTER")) {
    const std::string run = jitter;
    setenv("NORVEL_EMULATED_JITTER", run.substr(0, run.find(':')).c_str(), 1);
  }
  return setenv("NORVEL_EMULATED_GPUS", other != nullptr ? other : kernel_test::kEmulatedGpus, 1) == 0;
}();
}  // namespace

kernel_test::ClearFaultAtExit::~ClearFaultAtExit() {
  norvel::emu::clear_fault(device_);
  (void)norvel::dev::get_last_error();  // the fault's error left on this thread
}
