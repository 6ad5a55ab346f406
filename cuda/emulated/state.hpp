// Process-wide state of the emulated device (internal to libnorvel_emu).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emulated/emulated_device.hpp"
#include "emulated/images.hpp"

namespace norvel::emu {

struct Device {
  GpuSpec spec;
  dev::DeviceProps props;
  size_t used = 0;
  size_t persisting_limit = 0;
  uint64_t launches = 0;
  std::optional<uint64_t> fault_at;  // the launch that faults (1 = the first)
  bool faulted = false;              // sticky: every later call fails
  std::optional<uint64_t> delay_at;  // the launch that moves the event clock
  double delay_ms = 0;
  std::chrono::nanoseconds clock_ahead{0};  // added to every event time
};

struct Allocation {
  size_t bytes = 0;
  int device = -1;  // -1: pinned host memory
};

// An in-order queue executed by a host thread of its own; with jitter on, each
// operation is preceded by its seeded sleep.
class EmuStream {
 public:
  EmuStream(int device, int slot);
  ~EmuStream();  // runs what is queued, then stops
  EmuStream(const EmuStream&) = delete;
  EmuStream& operator=(const EmuStream&) = delete;

  int device() const { return device_; }
  int slot() const { return slot_; }
  void enqueue(std::function<void()> task);
  void synchronize();
  bool idle();
  std::optional<dev::AccessPolicyWindow> window;

 private:
  void run();

  struct Task {
    uint32_t delay_us;
    std::function<void()> run;
  };

  int device_;
  int slot_;
  std::optional<uint64_t> jitter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

struct EmuEvent {
  int device = 0;
  bool timing = false;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t recorded = 0;   // records issued
  uint64_t completed = 0;  // records reached by their stream
  std::chrono::steady_clock::time_point when;

  void complete(uint64_t generation);
  void wait_for(uint64_t generation);
};

struct FuncKey {
  int device;
  const void* func;
  bool operator<(const FuncKey& o) const { return device != o.device ? device < o.device : func < o.func; }
};

struct FuncState {
  int max_dynamic_smem = 48 * 1024;
  int carveout = -1;
  bool non_portable_cluster = false;
  std::optional<dev::CacheConfig> cache_config;
  uint64_t settings = 0;  // attribute and cache-preference calls
  uint64_t launches = 0;
  dev::LaunchConfig last_launch;
};

struct State {
  std::mutex mu;
  std::vector<Device> devices;
  std::map<uintptr_t, Allocation> allocations;
  std::unordered_map<dev::Stream, std::shared_ptr<EmuStream>> streams;
  std::unordered_map<dev::Event, std::shared_ptr<EmuEvent>> events;
  std::map<FuncKey, FuncState> funcs;
  uint64_t fail_countdown = 0;
  uint64_t copy_fail_countdown = 0;
  uint64_t creation_fail_countdown = 0;
  uint64_t property_queries = 0;
};

// The state, built on first use from NORVEL_EMULATED_GPUS.
State& state();
int current_device();
Status set_error(Status s);  // records s as the thread's last error; returns it
// Valid current device, or the error to report.
Status check_current();
// The sticky fault of a device (success when it has none), recorded as the
// thread's last error.
Status sticky_status(int device);
// Counts a launch on the device; true when this launch is the one that
// faults. Caller holds st.mu.
bool launch_faults(State& st, int device);
// True when this launch (already counted) is the one delay_launch chose.
// Caller holds st.mu.
bool launch_delayed(State& st, int device);
// Moves the device's event clock ahead by ms.
void advance_clock(int device, double ms);
// What the device's event clock is ahead of the host's.
std::chrono::nanoseconds clock_ahead(int device);
// Kernels that reach their stream after the fault do not run.
void set_faulted(int device);
bool faulted(int device);
// The stream's object (null for the legacy default stream); false when the
// handle is unknown.
bool find_stream(dev::Stream handle, std::shared_ptr<EmuStream>* out);
// Waits for every stream of the device (the legacy default stream's rule).
void drain_device(int device);
// Live device and pinned host allocations as sorted [begin, end) ranges.
std::vector<std::pair<uint64_t, uint64_t>> live_ranges();
// The kernel func of the image, run by the PTX executor when called, with
// its arguments packed now (a launch copies them). A kernel that cannot be
// found or decoded, or that faults, leaves the device faulted.
std::function<void()> ptx_kernel(const KernelImage& image, const void* func, void** args,
                                 const dev::LaunchConfig& config, int device, uint64_t seed);

}  // namespace norvel::emu
