// The driver's periodic status line (pool and developer forms) and the
// optional diagnostic suffix.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel {

struct ShareCounters;

// One line's inputs, read from the counters and clocks at print time.
struct StatusSample {
  std::vector<uint64_t> attempts;  // per worker
  std::vector<int32_t> devices;    // worker i runs on devices[i]
  uint64_t hits = 0, pending = 0, dropped = 0, submitted = 0;
  uint64_t accepted = 0, rejected = 0, net_err = 0;
  uint64_t cap = 0;
  double ops_per_attempt = 0;
  double window_seconds = 1e-9;  // already clamped to at least 1e-9
  double total_seconds = 1e-9;
  uint64_t previous_total = 0;
};

uint64_t attempt_total(const StatusSample& s);

// The whole line, line feed included; `diag` is appended as it is.
std::string format_pool_status(const StatusSample& s, std::string_view diag);
std::string format_dev_status(const StatusSample& s, std::string_view diag);

// The rss item from the text of /proc/self/status, if it has a usable one.
std::optional<std::string> rss_item(std::string_view proc_status);

// " | rss:..MiB vram_free:..." when NORVEL_DIAG is set, else empty.
std::string diag_suffix(const std::vector<int32_t>& devices);

using Clock = std::chrono::steady_clock;

// Samples the counters, prints one line and returns the attempt total used.
uint64_t print_status_line(const ShareCounters& counters, const std::vector<int32_t>& devices, uint64_t cap,
                           double ops_per_attempt, Clock::time_point run_start, Clock::time_point window_start,
                           uint64_t previous_total, bool pool_mode);

}  // namespace norvel
