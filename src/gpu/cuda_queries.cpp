#include "gpu/cuda_queries.hpp"

#include "device/device.hpp"

namespace norvel::gpu {

std::string emulation_error() { return dev::emulation_error(); }

std::optional<int> device_count() {
  int count = 0;
  if (dev::get_device_count(&count) != dev::status::success) return std::nullopt;
  return count;
}

bool set_device(int device) { return dev::set_device(device) == dev::status::success; }

std::optional<MemInfo> mem_info() {
  size_t free_bytes = 0, total_bytes = 0;
  if (dev::mem_get_info(&free_bytes, &total_bytes) != dev::status::success) return std::nullopt;
  return MemInfo{free_bytes, total_bytes};
}

int device_status(int device) {
  if (const dev::Status s = dev::set_device(device)) return s;
  return dev::device_synchronize();
}

std::string error_text(int status) { return dev::error_string(status); }

std::optional<int> device_attribute(int attribute, int device) {
  // The three attributes the program reads are fields of the properties.
  dev::DeviceProps props;
  if (dev::get_device_properties(&props, device) != dev::status::success) return std::nullopt;
  switch (attribute) {
    case kAttrComputeCapabilityMajor: return props.major;
    case kAttrComputeCapabilityMinor: return props.minor;
    case kAttrMultiProcessorCount: return props.multiprocessors;
    default: return std::nullopt;
  }
}

}  // namespace norvel::gpu
