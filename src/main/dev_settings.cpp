/*
 * Builds DevSettings from the positional shape and the environment, chooses the mining mode by
 * switch priority and checks the shape against the library's block sizes.
 */
#include "main/dev_settings.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "main/settings.hpp"
#include "base/env.hpp"

namespace norvel {

namespace {

// An argument that is missing or not a number leaves the default in place.
void read_positional(const std::vector<std::string>& args, size_t index, uint64_t& value) {
  if (index >= args.size()) return;
  if (auto v = parse_unsigned(args[index])) value = *v;
}

}  // namespace

DevSettings read_dev_settings(const std::vector<std::string>& args) {
  DevSettings s;
  read_positional(args, 1, s.m);
  read_positional(args, 2, s.n);
  read_positional(args, 3, s.k);
  if (auto host = env_text("POOL_HOST")) s.host = *host;
  // The value is read with UINT16_MAX as its limit before it is narrowed to uint16_t.
  s.port = static_cast<uint16_t>(env_unsigned("POOL_PORT", kDevPoolPort, UINT16_MAX));
  s.max_shares = env_unsigned("MAX_SHARES", s.max_shares);
  s.no_submit = env_set("NO_SUBMIT");
  s.log_hits = env_set("LOG_HITS");
  if (auto t = env_text("HASHRATE_INTERVAL"))
    if (auto v = parse_float(*t)) s.interval = *v;
  s.refetch_every = env_unsigned("REFETCH_EVERY", s.refetch_every);
  s.use_cpu = env_set("USE_CPU");
  s.host_noise = env_set("HOST_NOISE");
  s.device_noise = env_set("DEVICE_NOISE");
  s.full_ab = env_set("FULL_AB");
  s.dummy_job = env_set("DUMMY_JOB");
  return s;
}

DevMode choose_mode(const DevSettings& s) {
  if (s.use_cpu) return DevMode::cpu;
  if (s.host_noise) return DevMode::host_noise;
  if (s.device_noise) return DevMode::device_noise;
  if (s.full_ab) return DevMode::full;
  return DevMode::resident;
}

std::string_view mode_text(DevMode mode) {
  switch (mode) {
    case DevMode::cpu: return "CPU";
    case DevMode::host_noise: return "GPU+host-noise(2b)";
    case DevMode::device_noise: return "GPU+device-noise(2c)";
    case DevMode::full: return "GPU+full(2c-3: device A/B+commit+noise)";
    case DevMode::resident: return "GPU+full-bonly(2c-3: resident A, device B+commit+noise)";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

bool hands_over(const DevSettings& s, size_t device_count) {
  // FULL_AB does not block the handover; only USE_CPU, HOST_NOISE and DEVICE_NOISE keep a
  // multi-GPU machine in the single loop.
  return !s.use_cpu && device_count >= 2 && !s.host_noise && !s.device_noise;
}

std::optional<std::string> dev_shape_error(const DevSettings& s, bool uses_gpu) {
  // Example: 384x512x2048 passes, but 512x384x2048 fails because 384 is not a multiple of 256. K
  // must also fit in an int32_t.
  const bool k_ok = s.k > 0 && s.k % 128 == 0 && s.k <= INT32_MAX;
  const bool gpu_ok = s.m > 0 && s.m % 128 == 0 && s.n > 0 && s.n % 256 == 0 && s.m <= INT32_MAX && s.n <= INT32_MAX;
  if (k_ok && (!uses_gpu || gpu_ok)) return std::nullopt;
  if (uses_gpu)
    return fmt::format("shape {}x{}x{}: M must be a multiple of 128, N a multiple of 256 and K a multiple of 128",
                       s.m, s.n, s.k);
  // The CPU checks only K, so its message names only K.
  return fmt::format("shape {}x{}x{}: K must be a multiple of 128", s.m, s.n, s.k);
}

}  // namespace norvel
