// Emulated devices: configuration, current device per thread, properties,
// errors and the L2 settings.
#include <cstdlib>

#include "emulated/state.hpp"

namespace norvel::emu {
namespace {

// Everything the emulated device reads from the environment. error holds the first parse failure,
// which turns every operation into initialization_error.
struct Config {
  bool enabled = false;
  std::string error;
  std::vector<GpuSpec> gpus;
  std::optional<uint64_t> jitter;
  std::optional<StickyFault> fault;
  ExecMode exec = ExecMode::twin;
};

const Config& config() {
  // Variables are parsed in the order GPUS, JITTER, STICKY_ERROR, EXEC, and each later one only
  // while error is still empty, so the message names the first bad variable. With
  // NORVEL_EMULATED_GPUS unset, enabled stays false and the other variables are not read.
  static const Config c = [] {
    Config out;
    const char* value = std::getenv("NORVEL_EMULATED_GPUS");
    if (value == nullptr) return out;
    out.enabled = true;
    if (auto gpus = parse_gpu_list(value, &out.error)) out.gpus = std::move(*gpus);
    if (const char* seed = std::getenv("NORVEL_EMULATED_JITTER"); seed != nullptr && out.error.empty()) {
      out.jitter = parse_jitter_seed(seed, &out.error);
    }
    const char* fault = std::getenv("NORVEL_EMULATED_STICKY_ERROR");
    // The sticky-fault parse gets the number of GPUs parsed so far, which is zero when the GPU
    // list failed.
    if (out.error.empty() && fault != nullptr) out.fault = parse_sticky_fault(fault, out.gpus.size(), &out.error);
    if (const char* exec = std::getenv("NORVEL_EMULATED_EXEC"); exec != nullptr && out.error.empty()) {
      // A bad value sets error and leaves the mode at twin.
      out.exec = parse_exec_mode(exec, &out.error).value_or(ExecMode::twin);
    }
    return out;
  }();
  return c;
}

// Per thread, as in CUDA; a new thread starts on device 0.
thread_local int t_current_device = 0;
thread_local Status t_last_error = dev::status::success;

}  // namespace

bool enabled() { return config().enabled; }
ExecMode exec_mode() { return config().exec; }

std::optional<ExecMode> parse_exec_mode(std::string_view text, std::string* error) {
  if (text == "twin") return ExecMode::twin;
  if (text == "ptx") return ExecMode::ptx;
  *error = "NORVEL_EMULATED_EXEC: neither \"twin\" nor \"ptx\": \"" + std::string(text) + "\"";
  return std::nullopt;
}
const std::string& config_error() { return config().error; }
std::optional<uint64_t> jitter_seed() { return config().jitter; }

// Built on first use from the parsed GPU list, in its order. A sticky fault "d:n" sets fault_at to
// n + 1: for "0:3", launches 1 to 3 of device 0 run and the 4th faults.
State& state() {
  static State* s = [] {
    auto* st = new State;  // lives for the whole process: streams may outlive static destruction
    for (const GpuSpec& gpu : config().gpus) {
      Device d;
      d.spec = gpu;
      d.props = props_for(gpu);
      st->devices.push_back(std::move(d));
    }
    if (const auto& fault = config().fault) st->devices[fault->device].fault_at = fault->launches + 1;
    return st;
  }();
  return *s;
}

int current_device() { return t_current_device; }

// Only failures are recorded; success never clears t_last_error, so get_last_error reports the
// latest failure since it was last read. The status is returned unchanged, so callers can write
// return set_error(...).
Status set_error(Status s) {
  if (s != dev::status::success) t_last_error = s;
  return s;
}

// Checks run in this order: configuration error, no devices, an out-of-range current device, then
// a faulted device (700).
Status check_current() {
  if (!config().error.empty()) return set_error(dev::status::initialization_error);
  State& st = state();
  std::lock_guard lock(st.mu);
  if (st.devices.empty()) return set_error(dev::status::no_device);
  if (t_current_device < 0 || t_current_device >= static_cast<int>(st.devices.size())) {
    return set_error(dev::status::invalid_device);
  }
  return st.devices[t_current_device].faulted ? set_error(dev::status::illegal_address) : dev::status::success;
}

Status sticky_status(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  // An out-of-range device counts as not faulted and yields success.
  const bool fault = device >= 0 && device < static_cast<int>(st.devices.size()) && st.devices[device].faulted;
  return fault ? set_error(dev::status::illegal_address) : dev::status::success;
}

// Takes no lock itself. Every launch is counted, the faulting one included, and the result is true
// only on the launch whose count equals fault_at.
bool launch_faults(State& st, int device) {
  Device& d = st.devices[device];
  ++d.launches;
  return d.fault_at && d.launches == *d.fault_at;
}

void set_faulted(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.devices[device].faulted = true;
}

bool faulted(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.devices[device].faulted;
}

void fault_after_launches(int device, uint64_t launches) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Device& d = st.devices.at(device);
  // Counted from the present count: with 10 launches so far and launches = 2, fault_at becomes 13,
  // so launches 11 and 12 run and launch 13 faults. at() throws for a bad device.
  d.fault_at = d.launches + launches + 1;
}

void clear_fault(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Device& d = st.devices.at(device);
  d.faulted = false;
  // Clears both a fault already hit and one still pending.
  d.fault_at.reset();
}

void delay_launch(int device, uint64_t nth, double ms) {
  State& st = state();
  std::lock_guard lock(st.mu);
  Device& d = st.devices.at(device);
  // Matched by launch_delayed against the launch counter: with 5 launches so far and nth = 1, the
  // 6th launch is the delayed one.
  d.delay_at = d.launches + nth;
  d.delay_ms = ms;
}

bool launch_delayed(State& st, int device) {
  Device& d = st.devices[device];
  // One-shot: the request is cleared when it matches, so later launches run undelayed.
  if (!d.delay_at || *d.delay_at != d.launches) return false;
  d.delay_at.reset();
  return true;
}

void advance_clock(int device, double ms) {
  State& st = state();
  std::lock_guard lock(st.mu);
  // The conversion truncates to whole nanoseconds: 1.5 ms adds 1,500,000 ns.
  st.devices[device].clock_ahead +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(ms));
}

std::chrono::nanoseconds clock_ahead(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.devices[device].clock_ahead;
}

uint64_t launch_count(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.devices.at(device).launches;
}

uint64_t property_queries() {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.property_queries;
}

Status get_device_count(int* count) {
  *count = 0;
  if (!config().error.empty()) return set_error(dev::status::initialization_error);
  State& st = state();
  std::lock_guard lock(st.mu);
  *count = static_cast<int>(st.devices.size());
  return *count == 0 ? set_error(dev::status::no_device) : dev::status::success;
}

Status get_device_properties(dev::DeviceProps* props, int device) {
  if (!config().error.empty()) return set_error(dev::status::initialization_error);
  State& st = state();
  std::lock_guard lock(st.mu);
  if (device < 0 || device >= static_cast<int>(st.devices.size())) return set_error(dev::status::invalid_device);
  // Only successful queries are counted.
  ++st.property_queries;
  *props = st.devices[device].props;
  return dev::status::success;
}

Status get_multiprocessor_count(int* count, int device) {
  if (!config().error.empty()) return set_error(dev::status::initialization_error);
  State& st = state();
  std::lock_guard lock(st.mu);
  if (device < 0 || device >= static_cast<int>(st.devices.size())) return set_error(dev::status::invalid_device);
  *count = st.devices[device].props.multiprocessors;
  return dev::status::success;
}

Status set_device(int device) {
  if (!config().error.empty()) return set_error(dev::status::initialization_error);
  State& st = state();
  std::lock_guard lock(st.mu);
  if (device < 0 || device >= static_cast<int>(st.devices.size())) return set_error(dev::status::invalid_device);
  // The device becomes current even when it is faulted; only the status reports 700. An invalid
  // ordinal leaves the current device unchanged.
  t_current_device = device;
  return st.devices[device].faulted ? set_error(dev::status::illegal_address) : dev::status::success;
}

Status get_device(int* device) {
  *device = t_current_device;
  return config().error.empty() ? dev::status::success : set_error(dev::status::initialization_error);
}

Status mem_get_info(size_t* free_bytes, size_t* total_bytes) {
  if (Status s = check_current()) return s;
  State& st = state();
  std::lock_guard lock(st.mu);
  const Device& d = st.devices[t_current_device];
  *total_bytes = d.spec.memory_bytes;
  *free_bytes = d.spec.memory_bytes - d.used;
  return dev::status::success;
}

Status set_persisting_l2_limit(size_t bytes) {
  if (Status s = check_current()) return s;
  State& st = state();
  std::lock_guard lock(st.mu);
  Device& d = st.devices[t_current_device];
  // Requests above the device's persisting maximum are clamped without error: with a 4 MiB
  // maximum, asking for 8 MiB stores 4 MiB and returns success.
  d.persisting_limit = std::min(bytes, static_cast<size_t>(d.props.persisting_l2_cache_max_size));
  return dev::status::success;
}

void set_l2_limits(int device, int persisting_max, int window_max) {
  State& st = state();
  std::lock_guard lock(st.mu);
  st.devices.at(device).props.persisting_l2_cache_max_size = persisting_max;
  st.devices.at(device).props.access_policy_max_window_size = window_max;
}

size_t persisting_l2_limit(int device) {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.devices.at(device).persisting_limit;
}

Status get_last_error() {
  // Reads and resets the thread's error, whereas peek_last_error leaves it in place.
  const Status s = t_last_error;
  t_last_error = dev::status::success;
  return s;
}

Status peek_last_error() { return t_last_error; }

const char* error_string(Status status) {
  switch (status) {
    case dev::status::success: return "no error";
    case dev::status::invalid_value: return "invalid argument";
    case dev::status::memory_allocation: return "out of memory";
    case dev::status::initialization_error: return "initialization error";
    case dev::status::invalid_configuration: return "invalid configuration argument";
    case dev::status::invalid_device_function: return "invalid device function";
    case dev::status::no_device: return "no CUDA-capable device is detected";
    case dev::status::invalid_device: return "invalid device ordinal";
    case dev::status::no_kernel_image: return "no kernel image is available for execution on the device";
    case dev::status::invalid_resource_handle: return "invalid resource handle";
    case dev::status::not_ready: return "device not ready";
    case dev::status::illegal_address: return "an illegal memory access was encountered";
    case dev::status::not_supported: return "operation not supported";
    // Any code outside the list above gets this text.
    default: return "unrecognized error code";
  }
}

}  // namespace norvel::emu
