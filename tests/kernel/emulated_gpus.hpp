// The emulated GPUs of the kernel library tests, one per capability that
// variant choice distinguishes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kernel_test {

enum Gpu : int { kRtx4090 = 0, kA100 = 1, kRtx3090 = 2, kH100 = 3, kRtx5090 = 4, kB200 = 5, kSmall = 6 };

// Device kSmall has 1 GiB.
inline constexpr const char* kEmulatedGpus =
    "RTX 4090,8.9,128,24;A100,8.0,108,40;RTX 3090,8.6,82,24;H100,9.0,132,80;RTX 5090,12.0,170,32;"
    "B200,10.0,148,180;Small,8.9,16,1";

using Key = std::array<uint8_t, 32>;

inline Key pattern_key(uint8_t start) {
  Key k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(start + 7 * i);
  return k;
}

// A test's sticky fault ends with the test, so that later tests of the same
// process find the device working.
class ClearFaultAtExit {
 public:
  explicit ClearFaultAtExit(int device) : device_(device) {}
  ~ClearFaultAtExit();
  ClearFaultAtExit(const ClearFaultAtExit&) = delete;
  ClearFaultAtExit& operator=(const ClearFaultAtExit&) = delete;

 private:
  int device_;
};

// Tile maps that send every row and column to tile 0.
inline std::vector<int32_t> map_to_tile0(int32_t len) { return std::vector<int32_t>(len, 0); }

}  // namespace kernel_test
