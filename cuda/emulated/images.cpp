#include "emulated/images.hpp"

#include <map>
#include <mutex>
#include <string>

namespace norvel::emu {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<KernelImage>, std::less<>> sets;
};

Registry& registry() {
  static Registry r;
  return r;
}

// "sm_89" -> {89, false, sass}; "compute_90a" -> {90, true, ptx}.
struct Code {
  int arch = -1;
  bool specific = false;
  bool sass = false;
};

Code parse_code(std::string_view code) {
  Code c;
  std::string_view digits;
  if (code.starts_with("sm_")) {
    c.sass = true;
    digits = code.substr(3);
  } else if (code.starts_with("compute_")) {
    digits = code.substr(8);
  } else {
    return c;
  }
  if (!digits.empty() && digits.back() == 'a') {
    c.specific = true;
    digits.remove_suffix(1);
  }
  int n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return Code{};
    n = n * 10 + (ch - '0');
  }
  if (digits.empty()) return Code{};
  c.arch = n;
  return c;
}

}  // namespace

void register_images(std::string_view set, std::vector<KernelImage> images) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sets[std::string(set)] = std::move(images);
}

const KernelImage* choose_image(std::string_view set, int major, int minor) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.sets.find(set);
  if (it == r.sets.end()) return nullptr;
  const int device = major * 10 + minor;
  const KernelImage* best_sass = nullptr;
  const KernelImage* best_ptx = nullptr;
  int sass_arch = -1, ptx_arch = -1;
  for (const KernelImage& image : it->second) {
    const Code c = parse_code(image.code);
    if (c.arch < 0) continue;
    const bool loads = c.specific ? c.arch == device
                       : c.sass   ? c.arch / 10 == major && c.arch <= device
                                  : c.arch <= device;
    if (!loads) continue;
    if (c.sass && c.arch > sass_arch) best_sass = &image, sass_arch = c.arch;
    if (!c.sass && c.arch > ptx_arch) best_ptx = &image, ptx_arch = c.arch;
  }
  return best_sass != nullptr ? best_sass : best_ptx;
}

}  // namespace norvel::emu
