// The code images of the library's kernels, as a fatbinary holds them: for
// each image set (one per compiled variant), the SASS and PTX codes and the
// PTX each was compiled from. The emulated device loads what a driver would
// for the emulated compute capability.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace norvel::emu {

struct KernelImage {
  std::string_view code;        // "sm_89", "sm_90a", "compute_90", ...
  std::string_view ptx_target;  // the PTX it was compiled from: "sm_89", "sm_90a", ...
  std::string_view ptx;         // that PTX's text
};

// Registered once per set at start-up, by the library that holds the code.
void register_images(std::string_view set, std::vector<KernelImage> images);

// What a driver loads on capability major.minor: SASS of the same major and a
// minor not above the device's (an `a` code only on its own capability),
// else the newest PTX not above the device (an `a` PTX only on its own
// capability). Null when nothing loads, or when the set is unknown.
const KernelImage* choose_image(std::string_view set, int major, int minor);

}  // namespace norvel::emu
