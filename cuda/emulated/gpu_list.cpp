// NORVEL_EMULATED_GPUS: parsing, and the properties of an emulated GPU.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "emulated/emulated_device.hpp"

namespace norvel::emu {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

template <typename T>
bool parse_number(std::string_view s, T* out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

bool parse_entry(std::string_view entry, GpuSpec* gpu) {
  const auto fields = split(entry, ',');
  if (fields.size() != 4 || trim(fields[0]).empty()) return false;
  gpu->name = std::string(trim(fields[0]));
  const std::string_view cc = trim(fields[1]);
  const size_t dot = cc.find('.');
  if (dot == std::string_view::npos) return false;
  uint64_t gib = 0;
  if (!parse_number(cc.substr(0, dot), &gpu->major) || !parse_number(cc.substr(dot + 1), &gpu->minor) ||
      !parse_number(fields[2], &gpu->multiprocessors) || !parse_number(fields[3], &gib)) {
    return false;
  }
  if (gpu->major <= 0 || gpu->minor < 0 || gpu->multiprocessors <= 0 || gib == 0 || gib > (1ull << 20)) return false;
  gpu->memory_bytes = gib << 30;
  return true;
}

}  // namespace

std::optional<std::vector<GpuSpec>> parse_gpu_list(std::string_view text, std::string* error) {
  std::vector<GpuSpec> gpus;
  unsigned count = 0;
  if (parse_number(text, &count)) {
    if (count > 64) {
      *error = "NORVEL_EMULATED_GPUS: at most 64 emulated GPUs";
      return std::nullopt;
    }
    for (unsigned i = 0; i < count; ++i) gpus.push_back(GpuSpec{"Emulated GPU", 8, 9, 128, 24ull << 30});
    return gpus;
  }
  for (std::string_view entry : split(text, ';')) {
    GpuSpec gpu;
    if (!parse_entry(entry, &gpu)) {
      *error = "NORVEL_EMULATED_GPUS: cannot parse \"" + std::string(entry) +
               "\": expected a GPU count or entries name,major.minor,multiprocessors,GiB separated by ';'";
      return std::nullopt;
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::optional<StickyFault> parse_sticky_fault(std::string_view text, size_t gpus, std::string* error) {
  const size_t colon = text.find(':');
  StickyFault fault;
  if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), &fault.device) || fault.device < 0 ||
      !parse_number(text.substr(colon + 1), &fault.launches)) {
    *error = "NORVEL_EMULATED_STICKY_ERROR: cannot parse \"" + std::string(text) + "\": expected <device>:<launches>";
    return std::nullopt;
  }
  if (static_cast<size_t>(fault.device) >= gpus) {
    *error = "NORVEL_EMULATED_STICKY_ERROR: there is no emulated device " + std::to_string(fault.device);
    return std::nullopt;
  }
  return fault;
}

dev::DeviceProps props_for(const GpuSpec& gpu) {
  dev::DeviceProps p;
  std::strncpy(p.name, gpu.name.c_str(), sizeof p.name - 1);
  p.major = gpu.major;
  p.minor = gpu.minor;
  p.multiprocessors = gpu.multiprocessors;
  p.total_global_mem = gpu.memory_bytes;
  p.shared_mem_per_block = 48 * 1024;
  const int cc = gpu.major * 10 + gpu.minor;
  size_t optin = 48 * 1024;
  int l2_mib = 4;
  if (cc == 80) optin = 163 * 1024, l2_mib = 40;
  else if (cc >= 86 && cc < 90) optin = 99 * 1024, l2_mib = cc == 89 ? 72 : 6;
  else if (cc >= 90 && cc < 120) optin = 227 * 1024, l2_mib = 50;
  else if (cc >= 120) optin = 99 * 1024, l2_mib = 96;
  p.shared_mem_per_block_optin = optin;
  p.max_threads_per_block = 1024;
  p.max_threads_dim[0] = 1024;
  p.max_threads_dim[1] = 1024;
  p.max_threads_dim[2] = 64;
  p.max_grid_size[0] = 0x7FFFFFFF;
  p.max_grid_size[1] = 65535;
  p.max_grid_size[2] = 65535;
  p.l2_cache_size = l2_mib << 20;
  p.persisting_l2_cache_max_size = gpu.major >= 8 ? p.l2_cache_size / 4 * 3 : 0;
  p.access_policy_max_window_size = gpu.major >= 8 ? 128 << 20 : 0;
  p.warp_size = 32;
  return p;
}

}  // namespace norvel::emu
