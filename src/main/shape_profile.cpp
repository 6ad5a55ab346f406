#include "main/shape_profile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/env.hpp"

namespace norvel {

namespace {

constexpr uint64_t kSortReserve = 536870912;  // 0.5 GiB
constexpr AutotuneShape kFallbackShapes[] = {{16384, 16384}, {8192, 32768}, {8192, 16384}};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

uint64_t shape_memory_need(uint64_t m, uint64_t n, uint64_t k, uint64_t reserve) {
  return m * n / 2 + 4 * k * (m + n) + reserve;
}

ShapeProfile static_profile_for_device(const gpu::DeviceInfo& info) {
  const std::string name = ascii_lower(info.name);
  auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
  const int32_t major = info.cc_major, minor = info.cc_minor;
  const uint64_t total = info.total_bytes;
  if (has("h100") || has("h200") || has("h800") || major == 9) return {"H100/H200", 11264, 172032};
  if (has("b100") || has("b200") || major == 10) return {"Blackwell datacenter", 11264, 172032};
  if (has("a100")) return {"A100", 8192, 524288};
  if (major == 8 && minor == 0) return {"A100", 8192, 524288};
  if (major == 8 && minor == 9) {
    if (has("4090") || has("l40") || total >= 23622320128ULL) return {"RTX 4090/Ada high-end", 32768, 32768};
    return {"Ada mid/low", 16384, 65536};
  }
  if (major == 8) return {"generic safe", 16384, 65536};
  if (major < 12) return {"generic safe", 16384, 65536};
  if (has("5080")) return {"RTX 5080", 24576, 32768};
  if (has("5060")) return {"RTX 50 low/mid", 16384, 65536};
  if (has("5070") || total < 19327352832ULL) return {"RTX 50 low/mid", 16384, 65536};
  return {"RTX 5090/GB202", 32768, 65536};
}

ChosenShape static_shape_from_infos(const std::vector<gpu::DeviceInfo>& infos, uint64_t k) {
  if (infos.empty()) return {16384, 16384, "generic safe"};
  std::vector<ShapeProfile> profiles;
  for (const auto& info : infos) profiles.push_back(static_profile_for_device(info));
  std::vector<ShapeProfile> sorted = profiles;
  if (sorted.size() > 1)
    std::stable_sort(sorted.begin(), sorted.end(), [k](const ShapeProfile& a, const ShapeProfile& b) {
      return shape_memory_need(a.m, a.n, k, kSortReserve) < shape_memory_need(b.m, b.n, k, kSortReserve);
    });
  ShapeProfile chosen = sorted.front();

  auto fits_everywhere = [&](uint64_t m, uint64_t n) {
    uint64_t need = shape_memory_need(m, n, k);
    return std::all_of(infos.begin(), infos.end(),
                       [&](const gpu::DeviceInfo& d) { return d.free_bytes == 0 || d.free_bytes >= need; });
  };
  if (!fits_everywhere(chosen.m, chosen.n)) {
    chosen = {"memory-safe fallback", 8192, 16384};
    for (const auto& s : kFallbackShapes) {
      if (fits_everywhere(s.m, s.n)) {
        chosen.m = s.m;
        chosen.n = s.n;
        break;
      }
    }
  }

  std::string name;
  if (infos.size() == 1) {
    const auto& d = infos.front();
    name = fmt::format("static {} for GPU #{} {} (cc {}.{}, {} SMs)", chosen.label, d.device, d.name, d.cc_major,
                       d.cc_minor, d.sm_count);
  } else {
    bool uniform = std::all_of(profiles.begin(), profiles.end(),
                               [&](const ShapeProfile& p) { return p.m == chosen.m && p.n == chosen.n; });
    name = uniform ? fmt::format("static {} across {} devices", chosen.label, infos.size())
                   : fmt::format("static mixed-GPU {} across {} devices", chosen.label, infos.size());
  }
  return {chosen.m, chosen.n, std::move(name)};
}

ChosenShape static_shape_profile(const std::vector<int32_t>& ids, uint64_t k) {
  std::vector<gpu::DeviceInfo> infos;
  for (int32_t id : ids) infos.push_back(gpu::device_info(id));
  return static_shape_from_infos(infos, k);
}

uint64_t autotune_iterations() { return std::max<uint64_t>(env_unsigned("NORVEL_AUTOTUNE_ITERS", 120), 5); }

bool autotune_accepts(const AutotuneShape& c, double rate, double best_rate) {
  if (rate > 1.005 * best_rate) return true;
  return c.m == 32768 && c.n == 65536 && rate >= 0.985 * best_rate;
}

}  // namespace norvel
