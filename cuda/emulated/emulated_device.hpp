// The emulated device: GPUs described by NORVEL_EMULATED_GPUS, carried out on
// the host. Its state (devices, memory, current device per thread, streams,
// events) exists once per process in libnorvel_emu, shared by the program
// and libnorvelkernel. Device memory is host memory, so kernel twins read and
// write it directly.
//
// NORVEL_EMULATED_GPUS: a count n (n GPUs of compute capability 8.9 with 128
// multiprocessors and 24 GiB), or entries "name,major.minor,multiprocessors,GiB"
// separated by ';'. Unset: nothing here runs.
//
// NORVEL_EMULATED_JITTER: a seed (unsigned decimal). Each stream then sleeps a
// pseudo-random while before every operation (kernel, copy, memset, event
// record, event wait), so work that no event orders overlaps differently for
// each seed and a missing wait shows up as a wrong result. The seed also sets
// each stream's pace: no delay, light (below kJitterLightMaxUs) or heavy
// (kJitterHeavyMaxUs / 2 up to kJitterHeavyMaxUs), so that some seeds hold one
// stream back far behind the others. Unset: no delay.
//
// NORVEL_EMULATED_STICKY_ERROR=<device>:<n>: after n kernel launches on that
// device, the next launch faults as an illegal address would on a GPU: it
// does not run, and every later call on the device fails with error 700.
//
// NORVEL_EMULATED_EXEC: "twin" (or unset) runs each kernel's CPU twin; "ptx"
// runs the PTX of the code image the device loads, instruction by
// instruction (cuda/emulated/ptx/). A kernel that faults there (an unknown
// instruction, an illegal address, a shared-memory race, a deadlock) prints
// its report on stderr and leaves the device faulted as above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_types.hpp"

namespace norvel::emu {

using dev::Status;

struct GpuSpec {
  std::string name;
  int major = 0;
  int minor = 0;
  int multiprocessors = 0;
  uint64_t memory_bytes = 0;
};

// Parses a NORVEL_EMULATED_GPUS value; on failure returns none and sets error.
std::optional<std::vector<GpuSpec>> parse_gpu_list(std::string_view text, std::string* error);

struct StickyFault {
  int device = 0;
  uint64_t launches = 0;  // launches that still run
};

// Parses a NORVEL_EMULATED_STICKY_ERROR value for `gpus` devices; on failure
// returns none and sets error.
std::optional<StickyFault> parse_sticky_fault(std::string_view text, size_t gpus, std::string* error);

// Properties of an emulated GPU, derived from its compute capability.
dev::DeviceProps props_for(const GpuSpec& gpu);

// True when NORVEL_EMULATED_GPUS is set (read once per process).
bool enabled();
// Non-empty when NORVEL_EMULATED_GPUS, NORVEL_EMULATED_JITTER,
// NORVEL_EMULATED_STICKY_ERROR or NORVEL_EMULATED_EXEC is set but does not
// parse; every operation then fails with initialization_error.
const std::string& config_error();

enum class ExecMode { twin, ptx };
// Parses a NORVEL_EMULATED_EXEC value; on failure returns none and sets error.
std::optional<ExecMode> parse_exec_mode(std::string_view text, std::string* error);
// The mode of NORVEL_EMULATED_EXEC (read once per process).
ExecMode exec_mode();

// Parses a NORVEL_EMULATED_JITTER value; on failure returns none and sets error.
std::optional<uint64_t> parse_jitter_seed(std::string_view text, std::string* error);
// The seed of NORVEL_EMULATED_JITTER, none when it is unset.
std::optional<uint64_t> jitter_seed();

inline constexpr uint32_t kJitterLightMaxUs = 200;
inline constexpr uint32_t kJitterHeavyMaxUs = 8000;
enum class JitterPace { none, light, heavy };
// Streams are numbered per device from 0, each taking the lowest number that
// no live stream of its device holds: a context made alone has streams 0, 1, 2.
JitterPace jitter_pace(uint64_t seed, int stream_slot);
// The sleep before operation `op` (counted from 0) of that stream.
uint32_t jitter_delay_us(uint64_t seed, int stream_slot, uint64_t op);

// Runtime operations, with the meaning of their CUDA counterparts.
Status get_device_count(int* count);
Status get_device_properties(dev::DeviceProps* props, int device);
Status get_multiprocessor_count(int* count, int device);
Status set_device(int device);
Status get_device(int* device);
Status device_synchronize();
Status mem_get_info(size_t* free_bytes, size_t* total_bytes);

Status malloc_device(void** ptr, size_t bytes);
Status free_device(void* ptr);
Status malloc_host(void** ptr, size_t bytes);
Status free_host(void* ptr);
Status memcpy_sync(void* dst, const void* src, size_t bytes, dev::CopyKind kind);
Status memcpy_async(void* dst, const void* src, size_t bytes, dev::CopyKind kind, dev::Stream stream);
Status memset_sync(void* dst, int value, size_t bytes);
Status memset_async(void* dst, int value, size_t bytes, dev::Stream stream);

Status stream_create(dev::Stream* stream);
Status stream_destroy(dev::Stream stream);
Status stream_synchronize(dev::Stream stream);
Status stream_query(dev::Stream stream);
Status stream_wait_event(dev::Stream stream, dev::Event event);

Status event_create(dev::Event* event, bool timing);
Status event_destroy(dev::Event event);
Status event_record(dev::Event event, dev::Stream stream);
Status event_synchronize(dev::Event event);
Status event_query(dev::Event event);
Status event_elapsed_ms(float* ms, dev::Event start, dev::Event end);

Status set_persisting_l2_limit(size_t bytes);
Status stream_set_access_policy(dev::Stream stream, const dev::AccessPolicyWindow& window);

Status func_set_attribute(const void* func, dev::FuncAttribute attribute, int value);
Status func_set_cache_config(const void* func, dev::CacheConfig config);
Status func_get_attributes(dev::FuncAttributes* attributes, const void* func);

// Checks the configuration and the code image as a GPU would, then queues
// body (the kernel's CPU twin) on the stream, or under NORVEL_EMULATED_EXEC=ptx
// the image's PTX of func with the arguments args (one pointer per parameter).
Status launch(const dev::LaunchConfig& config, const void* func, void** args, std::function<void()> body);

Status get_last_error();
Status peek_last_error();
const char* error_string(Status status);

// --- Test hooks and inspection ---------------------------------------------

// The nth device or pinned-host allocation from now (1 = the next) fails with
// memory_allocation; 0 clears the request.
void fail_allocation(uint64_t nth);

// The nth copy from now (1 = the next) fails with invalid_value; 0 clears.
void fail_copy(uint64_t nth);

// The nth stream or event creation from now (1 = the next) fails with
// memory_allocation; 0 clears.
void fail_creation(uint64_t nth);

// The sticky fault of NORVEL_EMULATED_STICKY_ERROR, counted from now: the
// device runs `launches` more kernels, then faults for good.
void fault_after_launches(int device, uint64_t launches);
// Ends the device's fault (or one still to come), as a reset would, so that
// a test's fault stays within that test.
void clear_fault(int device);

// The nth kernel launch from now on the device (1 = the next) takes ms
// longer as the device's timing events see it: when it has run, the
// device's event clock moves ms ahead. Nothing sleeps, so a delay far above
// any real stage stands out however loaded the host is.
void delay_launch(int device, uint64_t nth, double ms);

// The report of the latest kernel that faulted in the PTX executor (empty
// when none has).
std::string last_execution_error();

// Calls of get_device_properties so far (a heavy call on a GPU).
uint64_t property_queries();
// Kernel launches on a device so far.
uint64_t launch_count(int device);

// What a device keeps of one kernel: its settings and its launches.
struct KernelRecord {
  std::string name;  // the kernel's mangled name, empty when unknown
  int max_dynamic_smem = 0;
  int carveout = -1;
  bool non_portable_cluster = false;
  std::optional<dev::CacheConfig> cache_config;
  uint64_t settings = 0;  // attribute and cache-preference calls
  uint64_t launches = 0;  // accepted launches
  dev::LaunchConfig last_launch;
};
// Every kernel the device has seen a setting or a launch of.
std::vector<KernelRecord> kernel_records(int device);

struct Usage {
  size_t device_allocations = 0;
  size_t host_allocations = 0;
  size_t device_bytes = 0;
  size_t streams = 0;
  size_t events = 0;
};
Usage usage();

// Overrides the persisting-L2 maximum and the access-policy window maximum of
// an emulated device.
void set_l2_limits(int device, int persisting_max, int window_max);
size_t persisting_l2_limit(int device);
std::optional<dev::AccessPolicyWindow> stream_access_policy(dev::Stream stream);

}  // namespace norvel::emu
