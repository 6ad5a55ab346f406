// Developer mode's settings: the shape from the positional arguments, every
// switch from the environment, and the mining mode they choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel {

inline constexpr uint16_t kDevPoolPort = 8337;

struct DevSettings {
  uint64_t m = 512, n = 512, k = 2048;
  std::string host = "127.0.0.1";  // POOL_HOST
  uint16_t port = kDevPoolPort;    // POOL_PORT
  uint64_t max_shares = 3;         // MAX_SHARES, 0 = never stop
  bool no_submit = false;          // NO_SUBMIT
  bool log_hits = false;           // LOG_HITS
  double interval = 5.0;           // HASHRATE_INTERVAL, seconds
  uint64_t refetch_every = 4;      // REFETCH_EVERY, 0 = never
  bool use_cpu = false;            // USE_CPU
  bool host_noise = false;         // HOST_NOISE
  bool device_noise = false;       // DEVICE_NOISE
  bool full_ab = false;            // FULL_AB
  bool dummy_job = false;          // DUMMY_JOB
};

// Arguments include the program name first; past the third positional value
// they are ignored, and one that is not a number keeps its default.
DevSettings read_dev_settings(const std::vector<std::string>& args);

enum class DevMode { cpu, host_noise, device_noise, full, resident };

// The first switch that applies: USE_CPU, HOST_NOISE, DEVICE_NOISE, FULL_AB.
DevMode choose_mode(const DevSettings& s);
std::string_view mode_text(DevMode mode);
// A and B made and kept on the device, read back only after a hit.
inline bool device_generated(DevMode mode) { return mode == DevMode::full || mode == DevMode::resident; }
// Each attempt's witness is noised on the host.
inline bool host_noised(DevMode mode) { return mode == DevMode::cpu || mode == DevMode::host_noise; }

// Two or more GPUs without a host-witness switch go to the multi-GPU driver.
bool hands_over(const DevSettings& s, size_t device_count);

// Why a shape cannot be mined: the kernel library takes M in blocks of 128
// rows, N in blocks of 256 and K in blocks of 128; the CPU needs whole slices
// of K. None when it can.
std::optional<std::string> dev_shape_error(const DevSettings& s, bool uses_gpu);

}  // namespace norvel
