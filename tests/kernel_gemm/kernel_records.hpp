// What the emulated device kept of a library kernel, found by the kernel's
// name: its settings and its last launch.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "emulated/emulated_device.hpp"

namespace kernel_gemm_test {

// True when one identifier of the mangled name (each is written after its
// length) is `name`, or `name` with a variant's suffix ("_sm89"), so that
// "fuse_noise_kernel" names neither "fuse_noise_kernel8_k2048_sm89" nor
// "fuse_noise_smem_kernel8_k2048_sm89".
inline bool names_kernel(std::string_view mangled, std::string_view name) {
  for (size_t i = 0; i < mangled.size();) {
    if (!std::isdigit(static_cast<unsigned char>(mangled[i]))) {
      ++i;
      continue;
    }
    size_t length = 0;
    while (i < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[i])))
      length = 10 * length + size_t(mangled[i++] - '0');
    const std::string_view id = mangled.substr(i, length);
    const bool suffixed = id.size() > name.size() + 1 && id.substr(0, name.size()) == name &&
                          id[name.size()] == '_' && id.find('_', name.size() + 1) == std::string_view::npos;
    if (id == name || suffixed) return true;
    i += id.size();
  }
  return false;
}

// The device's records of the kernel (every instance of a template).
inline std::vector<norvel::emu::KernelRecord> kernel_records(int device, std::string_view name) {
  std::vector<norvel::emu::KernelRecord> out;
  for (const norvel::emu::KernelRecord& r : norvel::emu::kernel_records(device)) {
    if (names_kernel(r.name, name)) out.push_back(r);
  }
  return out;
}

}  // namespace kernel_gemm_test
