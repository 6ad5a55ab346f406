// The few CUDA runtime queries the program makes itself, through the
// project's device layer (real runtime or emulated device).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvel::gpu {

struct MemInfo {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// Runtime attribute numbers the program reads.
inline constexpr int kAttrComputeCapabilityMajor = 75;
inline constexpr int kAttrComputeCapabilityMinor = 76;
inline constexpr int kAttrMultiProcessorCount = 16;

// Non-empty when NORVEL_EMULATED_GPUS is set but does not describe GPUs.
std::string emulation_error();

std::optional<int> device_count();
bool set_device(int device);  // makes it current on the calling thread
std::optional<MemInfo> mem_info();  // of the current device
std::optional<int> device_attribute(int attribute, int device);

// What the device reports after its work: a sticky fault such as an illegal
// address shows here (0 when the device reports nothing).
int device_status(int device);
// The CUDA runtime's text of an error code.
std::string error_text(int status);

}  // namespace norvel::gpu
