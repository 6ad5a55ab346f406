// Choice of the matrix shape M x N: device profiles, the memory-safe
// fallback, and measured autotuning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/device_info.hpp"

namespace norvel {

struct Job;

struct ShapeProfile {
  std::string label;
  uint64_t m = 0;
  uint64_t n = 0;
};

struct ChosenShape {
  uint64_t m = 0;
  uint64_t n = 0;
  std::string name;
};

// Device memory a shape needs, with `reserve` bytes on top.
uint64_t shape_memory_need(uint64_t m, uint64_t n, uint64_t k, uint64_t reserve = 1610612736);

ShapeProfile static_profile_for_device(const gpu::DeviceInfo& info);

// The static choice over already-read device information, in device order.
ChosenShape static_shape_from_infos(const std::vector<gpu::DeviceInfo>& infos, uint64_t k);

// Reads the information of every id, then chooses as above.
ChosenShape static_shape_profile(const std::vector<int32_t>& ids, uint64_t k);

struct AutotuneShape {
  uint64_t m = 0;
  uint64_t n = 0;
};

inline constexpr AutotuneShape kAutotuneCandidates[] = {
    {8192, 16384},   {8192, 32768},   {8192, 65536},   {12288, 32768},  {12288, 65536},
    {11264, 172032}, {11264, 180224}, {12288, 131072}, {12288, 196608}, {16384, 16384},
    {16384, 32768},  {16384, 65536},  {32768, 32768},  {32768, 65536},
};

// NORVEL_AUTOTUNE_ITERS: unsigned decimal, 120 when unusable, at least 5.
uint64_t autotune_iterations();

// Whether a measured candidate replaces the best so far.
bool autotune_accepts(const AutotuneShape& candidate, double rate, double best_rate);

}  // namespace norvel
