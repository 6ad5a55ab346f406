// The thin device layer through which every CUDA runtime call of the project
// goes. Each operation runs on the emulated device when NORVEL_EMULATED_GPUS
// is set (chosen once per process), otherwise on the CUDA runtime. Results
// are CUDA error codes in both cases.
//
// Linking: the library target norvel_device (static, with the CUDA runtime
// linked statically) plus the shared norvel_emu, which holds the one
// emulated state of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "device/device_types.hpp"

namespace norvel::dev {

// True when this process runs on the emulated device.
bool emulated();
// Non-empty when NORVEL_EMULATED_GPUS is set but does not parse; the program
// reports it at start-up.
const std::string& emulation_error();

Status get_device_count(int* count);
Status get_device_properties(DeviceProps* props, int device);
// One attribute, far cheaper than the whole properties.
Status get_multiprocessor_count(int* count, int device);
Status set_device(int device);
Status get_device(int* device);
Status device_synchronize();
Status mem_get_info(size_t* free_bytes, size_t* total_bytes);

Status malloc_device(void** ptr, size_t bytes);
Status free_device(void* ptr);
Status malloc_host(void** ptr, size_t bytes);  // pinned, default flags
Status free_host(void* ptr);
Status memcpy_sync(void* dst, const void* src, size_t bytes, CopyKind kind);
Status memcpy_async(void* dst, const void* src, size_t bytes, CopyKind kind, Stream stream);
Status memset_sync(void* dst, int value, size_t bytes);
Status memset_async(void* dst, int value, size_t bytes, Stream stream);

Status stream_create(Stream* stream);  // an ordinary (blocking) stream
Status stream_destroy(Stream stream);
Status stream_synchronize(Stream stream);
Status stream_query(Stream stream);
Status stream_wait_event(Stream stream, Event event);

Status event_create(Event* event, bool timing);
Status event_destroy(Event event);
Status event_record(Event event, Stream stream);
Status event_synchronize(Event event);
Status event_query(Event event);
Status event_elapsed_ms(float* ms, Event start, Event end);

Status set_persisting_l2_limit(size_t bytes);
Status stream_set_access_policy(Stream stream, const AccessPolicyWindow& window);

Status func_set_attribute(const void* func, FuncAttribute attribute, int value);
Status func_set_cache_config(const void* func, CacheConfig config);
Status func_get_attributes(FuncAttributes* attributes, const void* func);

// Launches `func` (a kernel's host stub) with its packed arguments on a GPU,
// or queues `twin` (the kernel's CPU twin) on the emulated device after the
// checks a GPU makes. Kernel code uses launch_kernel (launch/kernel_launch.cuh).
Status launch(const LaunchConfig& config, const void* func, void** args, std::function<void()> twin);

Status get_last_error();
Status peek_last_error();
const char* error_string(Status status);

}  // namespace norvel::dev
