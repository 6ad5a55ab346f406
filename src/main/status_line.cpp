/*
 * Builds and prints the driver's status line. print_status_line snapshots the shared counters and
 * both clocks into a StatusSample, and the formatters turn it into the pool or developer form with
 * rates in TH/s. diag_suffix appends memory readings when NORVEL_DIAG is set. The returned attempt
 * total is meant to come back as previous_total on the next call, which gives the window rate its
 * delta.
 */
#include "main/status_line.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "gpu/cuda_queries.hpp"
#include "main/share_counters.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

// Attempts times operations per attempt, per second, in units of 1e12; for example 2000 attempts
// of 1e9 operations in 2 s give 1.0.
double rate(double attempts, double ops, double seconds) { return attempts * ops / seconds / 1e12; }

uint64_t whole_seconds(double s) {
  // Zero, negative and NaN times all fail this test and give 0; times too large for uint64_t
  // saturate instead of overflowing the cast.
  if (!(s > 0)) return 0;
  if (s >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(s);
}

struct Rates {
  double window, average;
};

Rates rates_of(const StatusSample& s) {
  uint64_t total = attempt_total(s);
  // A total at or below the previous one gives a zero window rather than a wrapped unsigned
  // difference.
  uint64_t delta = total > s.previous_total ? total - s.previous_total : 0;
  return {rate(static_cast<double>(delta), s.ops_per_attempt, s.window_seconds),
          rate(static_cast<double>(total), s.ops_per_attempt, s.total_seconds)};
}

// Per worker, averaged over the whole run, not over the window.
double gpu_rate(const StatusSample& s, size_t i) {
  return rate(static_cast<double>(s.attempts[i]), s.ops_per_attempt, s.total_seconds);
}

}  // namespace

uint64_t attempt_total(const StatusSample& s) {
  uint64_t total = 0;
  for (uint64_t a : s.attempts) total += a;
  return total;
}

std::string format_pool_status(const StatusSample& s, std::string_view diag) {
  Rates r = rates_of(s);
  // Split into hours, minutes and seconds with no wrap at a day; 3725 s prints 01:02:05.
  uint64_t secs = whole_seconds(s.total_seconds);
  std::string errors;
  if (s.rejected > 0) errors += fmt::format(", {} rejected", s.rejected);
  if (s.net_err > 0) errors += fmt::format(", {} net-err", s.net_err);
  std::string per_gpu;
  // The per-GPU breakdown appears only with two or more workers, and each entry is labelled by
  // device id.
  if (s.devices.size() > 1) {
    per_gpu = "  [";
    for (size_t i = 0; i < s.devices.size(); ++i)
      per_gpu += fmt::format("{}gpu{}:{:.0f}", i ? " " : "", s.devices[i], gpu_rate(s, i));
    per_gpu += "]";
  }
  std::string queue;
  if (s.pending > 0 || s.dropped > 0)
    queue = fmt::format(" | queue: {}/{}, dropped: {}", s.pending, s.cap, s.dropped);
  return fmt::format("{:02}:{:02}:{:02} | {:>6.1f} TH/s window | {:>6.1f} TH/s avg | shares: {} accepted{}{}{}{}\n",
                     secs / 3600, (secs % 3600) / 60, secs % 60, r.window, r.average, s.accepted, errors, per_gpu,
                     queue, diag);
}

std::string format_dev_status(const StatusSample& s, std::string_view diag) {
  Rates r = rates_of(s);
  std::string per_gpu;
  for (size_t i = 0; i < s.devices.size(); ++i)
    per_gpu += fmt::format("{}w{}g{}={:.0f}", i ? " " : "", i, s.devices[i], gpu_rate(s, i));
  return fmt::format(
      "[hashrate] att={} hits={} accepted={}/{} rejected={} net_err={} pending={}/{} dropped={} | "
      "window={:.1f} TH/s total={:.1f} TH/s [{}]{}\n",
      attempt_total(s), s.hits, s.accepted, s.submitted, s.rejected, s.net_err, s.pending, s.cap, s.dropped, r.window,
      r.average, per_gpu, diag);
}

std::optional<std::string> rss_item(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first VmRSS line is used; if its value is missing or unparsable the result is none,
    // without looking further.
    if (!line.starts_with("VmRSS:")) continue;
    line.remove_prefix(6);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    size_t b = 0;
    while (b < line.size() && space(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !space(line[e])) ++e;
    if (b == e) return std::nullopt;
    auto kb = parse_unsigned(line.substr(b, e - b));
    if (!kb) return std::nullopt;
    // The kB figure is divided by 1024 and truncated; 204800 gives rss:200MiB.
    return fmt::format("rss:{}MiB", *kb / 1024);
  }
  return std::nullopt;
}

std::string diag_suffix(const std::vector<int32_t>& devices) {
  if (!env_set("NORVEL_DIAG")) return {};
  std::vector<std::string> items;
  std::ifstream f("/proc/self/status");
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto rss = rss_item(ss.str())) items.push_back(*rss);
  }
  std::string vram;
  for (int32_t id : devices) {
    // Each device is selected before its memory query; a failed query prints zeros for that device
    // rather than dropping it.
    gpu::set_device(id);
    gpu::MemInfo mem = gpu::mem_info().value_or(gpu::MemInfo{});
    vram += fmt::format("{}gpu{}:{:.1f}/{:.1f}GiB", vram.empty() ? "" : ",", id,
                        static_cast<double>(mem.free_bytes) / 1073741824.0,
                        static_cast<double>(mem.total_bytes) / 1073741824.0);
  }
  if (!devices.empty()) items.push_back("vram_free:" + vram);
  if (items.empty()) return {};
  std::string out = " |";
  for (const auto& item : items) out += " " + item;
  return out;
}

uint64_t print_status_line(const ShareCounters& c, const std::vector<int32_t>& devices, uint64_t cap,
                           double ops_per_attempt, Clock::time_point run_start, Clock::time_point window_start,
                           uint64_t previous_total, bool pool_mode) {
  StatusSample s;
  s.attempts.reserve(c.attempts.size());
  for (const auto& a : c.attempts) s.attempts.push_back(a.load());
  s.devices = devices;
  s.cap = cap;
  s.ops_per_attempt = ops_per_attempt;
  auto now_window = Clock::now();
  auto now_total = Clock::now();
  // Both spans are clamped to at least 1e-9 s so the rate divisions never divide by zero.
  s.window_seconds = std::max(std::chrono::duration<double>(now_window - window_start).count(), 1e-9);
  s.total_seconds = std::max(std::chrono::duration<double>(now_total - run_start).count(), 1e-9);
  s.previous_total = previous_total;
  s.accepted = c.accepted.load();
  s.rejected = c.rejected.load();
  s.net_err = c.net_err.load();
  s.pending = c.pending.load();
  s.dropped = c.dropped.load();
  // Hits and submissions are shown only by the developer form, so the pool form leaves them zero.
  if (!pool_mode) {
    s.hits = c.hits.load();
    s.submitted = c.submitted.load();
  }
  std::string diag = diag_suffix(devices);
  eprint(pool_mode ? format_pool_status(s, diag) : format_dev_status(s, diag));
  return attempt_total(s);
}

}  // namespace norvel
