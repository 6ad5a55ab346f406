// What the shape choice needs to know about one GPU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvel::gpu {

struct DeviceInfo {
  std::string name;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  int32_t device = 0;
  int32_t cc_major = 0;
  int32_t cc_minor = 0;
  int32_t sm_count = 0;
};

// Never fails: every item that cannot be read takes its fallback.
DeviceInfo device_info(int32_t device);

// The product name from `nvidia-smi`, none when it cannot be read.
std::optional<std::string> smi_device_name(int32_t device);

struct ChildOutput {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string standard_output;
};

// Runs a program found on PATH with empty standard input and both output
// streams captured; none when it cannot be started.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv);

}  // namespace norvel::gpu
