// Device layer: the emulated device or the CUDA runtime, chosen once.
#include "device/device.hpp"

#include <algorithm>
#include <cstring>

#include <cuda_runtime_api.h>

#include "emulated/emulated_device.hpp"

namespace norvel::dev {
namespace {

Status st(cudaError_t e) { return static_cast<Status>(e); }
cudaStream_t cs(Stream s) { return reinterpret_cast<cudaStream_t>(s); }
cudaEvent_t ce(Event e) { return reinterpret_cast<cudaEvent_t>(e); }

cudaMemcpyKind kind_of(CopyKind k) {
  switch (k) {
    case CopyKind::host_to_host: return cudaMemcpyHostToHost;
    case CopyKind::host_to_device: return cudaMemcpyHostToDevice;
    case CopyKind::device_to_host: return cudaMemcpyDeviceToHost;
    case CopyKind::device_to_device: return cudaMemcpyDeviceToDevice;
    case CopyKind::automatic: return cudaMemcpyDefault;
  }
  return cudaMemcpyDefault;
}

cudaAccessProperty property_of(AccessProperty p) {
  switch (p) {
    case AccessProperty::streaming: return cudaAccessPropertyStreaming;
    case AccessProperty::persisting: return cudaAccessPropertyPersisting;
    case AccessProperty::normal: return cudaAccessPropertyNormal;
  }
  return cudaAccessPropertyNormal;
}

}  // namespace

bool emulated() {
  static const bool on = emu::enabled();
  return on;
}

const std::string& emulation_error() { return emu::config_error(); }

Status get_device_count(int* count) {
  if (emulated()) return emu::get_device_count(count);
  return st(cudaGetDeviceCount(count));
}

Status get_device_properties(DeviceProps* props, int device) {
  if (emulated()) return emu::get_device_properties(props, device);
  cudaDeviceProp p;
  const cudaError_t e = cudaGetDeviceProperties(&p, device);
  if (e != cudaSuccess) return st(e);
  *props = DeviceProps{};
  std::memcpy(props->name, p.name, std::min(sizeof props->name, sizeof p.name));
  props->name[sizeof props->name - 1] = '\0';
  props->major = p.major;
  props->minor = p.minor;
  props->multiprocessors = p.multiProcessorCount;
  props->total_global_mem = p.totalGlobalMem;
  props->shared_mem_per_block = p.sharedMemPerBlock;
  props->shared_mem_per_block_optin = p.sharedMemPerBlockOptin;
  props->max_threads_per_block = p.maxThreadsPerBlock;
  for (int i = 0; i < 3; ++i) {
    props->max_threads_dim[i] = p.maxThreadsDim[i];
    props->max_grid_size[i] = p.maxGridSize[i];
  }
  props->l2_cache_size = p.l2CacheSize;
  props->persisting_l2_cache_max_size = p.persistingL2CacheMaxSize;
  props->access_policy_max_window_size = p.accessPolicyMaxWindowSize;
  props->warp_size = p.warpSize;
  return 0;
}

Status get_multiprocessor_count(int* count, int device) {
  if (emulated()) return emu::get_multiprocessor_count(count, device);
  return st(cudaDeviceGetAttribute(count, cudaDevAttrMultiProcessorCount, device));
}

Status set_device(int device) { return emulated() ? emu::set_device(device) : st(cudaSetDevice(device)); }
Status get_device(int* device) { return emulated() ? emu::get_device(device) : st(cudaGetDevice(device)); }
Status device_synchronize() { return emulated() ? emu::device_synchronize() : st(cudaDeviceSynchronize()); }
Status mem_get_info(size_t* free_bytes, size_t* total_bytes) {
  return emulated() ? emu::mem_get_info(free_bytes, total_bytes) : st(cudaMemGetInfo(free_bytes, total_bytes));
}

Status malloc_device(void** ptr, size_t bytes) {
  return emulated() ? emu::malloc_device(ptr, bytes) : st(cudaMalloc(ptr, bytes));
}
Status free_device(void* ptr) { return emulated() ? emu::free_device(ptr) : st(cudaFree(ptr)); }
Status malloc_host(void** ptr, size_t bytes) {
  return emulated() ? emu::malloc_host(ptr, bytes) : st(cudaHostAlloc(ptr, bytes, cudaHostAllocDefault));
}
Status free_host(void* ptr) { return emulated() ? emu::free_host(ptr) : st(cudaFreeHost(ptr)); }

Status memcpy_sync(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return emulated() ? emu::memcpy_sync(dst, src, bytes, kind) : st(cudaMemcpy(dst, src, bytes, kind_of(kind)));
}
Status memcpy_async(void* dst, const void* src, size_t bytes, CopyKind kind, Stream stream) {
  if (emulated()) return emu::memcpy_async(dst, src, bytes, kind, stream);
  return st(cudaMemcpyAsync(dst, src, bytes, kind_of(kind), cs(stream)));
}
Status memset_sync(void* dst, int value, size_t bytes) {
  return emulated() ? emu::memset_sync(dst, value, bytes) : st(cudaMemset(dst, value, bytes));
}
Status memset_async(void* dst, int value, size_t bytes, Stream stream) {
  return emulated() ? emu::memset_async(dst, value, bytes, stream)
                    : st(cudaMemsetAsync(dst, value, bytes, cs(stream)));
}

Status stream_create(Stream* stream) {
  if (emulated()) return emu::stream_create(stream);
  cudaStream_t s = nullptr;
  const cudaError_t e = cudaStreamCreate(&s);
  *stream = reinterpret_cast<Stream>(s);
  return st(e);
}
Status stream_destroy(Stream stream) {
  return emulated() ? emu::stream_destroy(stream) : st(cudaStreamDestroy(cs(stream)));
}
Status stream_synchronize(Stream stream) {
  return emulated() ? emu::stream_synchronize(stream) : st(cudaStreamSynchronize(cs(stream)));
}
Status stream_query(Stream stream) { return emulated() ? emu::stream_query(stream) : st(cudaStreamQuery(cs(stream))); }
Status stream_wait_event(Stream stream, Event event) {
  return emulated() ? emu::stream_wait_event(stream, event) : st(cudaStreamWaitEvent(cs(stream), ce(event), 0));
}

Status event_create(Event* event, bool timing) {
  if (emulated()) return emu::event_create(event, timing);
  cudaEvent_t e = nullptr;
  const cudaError_t r = cudaEventCreateWithFlags(&e, timing ? cudaEventDefault : cudaEventDisableTiming);
  *event = reinterpret_cast<Event>(e);
  return st(r);
}
Status event_destroy(Event event) { return emulated() ? emu::event_destroy(event) : st(cudaEventDestroy(ce(event))); }
Status event_record(Event event, Stream stream) {
  return emulated() ? emu::event_record(event, stream) : st(cudaEventRecord(ce(event), cs(stream)));
}
Status event_synchronize(Event event) {
  return emulated() ? emu::event_synchronize(event) : st(cudaEventSynchronize(ce(event)));
}
Status event_query(Event event) { return emulated() ? emu::event_query(event) : st(cudaEventQuery(ce(event))); }
Status event_elapsed_ms(float* ms, Event start, Event end) {
  return emulated() ? emu::event_elapsed_ms(ms, start, end) : st(cudaEventElapsedTime(ms, ce(start), ce(end)));
}

Status set_persisting_l2_limit(size_t bytes) {
  return emulated() ? emu::set_persisting_l2_limit(bytes)
                    : st(cudaDeviceSetLimit(cudaLimitPersistingL2CacheSize, bytes));
}

Status stream_set_access_policy(Stream stream, const AccessPolicyWindow& window) {
  if (emulated()) return emu::stream_set_access_policy(stream, window);
  cudaStreamAttrValue v;
  std::memset(&v, 0, sizeof v);
  v.accessPolicyWindow.base_ptr = window.base;
  v.accessPolicyWindow.num_bytes = window.bytes;
  v.accessPolicyWindow.hitRatio = window.hit_ratio;
  v.accessPolicyWindow.hitProp = property_of(window.hit);
  v.accessPolicyWindow.missProp = property_of(window.miss);
  return st(cudaStreamSetAttribute(cs(stream), cudaStreamAttributeAccessPolicyWindow, &v));
}

Status func_set_attribute(const void* func, FuncAttribute attribute, int value) {
  if (emulated()) return emu::func_set_attribute(func, attribute, value);
  cudaFuncAttribute a = cudaFuncAttributeMaxDynamicSharedMemorySize;
  switch (attribute) {
    case FuncAttribute::max_dynamic_shared_memory: a = cudaFuncAttributeMaxDynamicSharedMemorySize; break;
    case FuncAttribute::preferred_shared_memory_carveout: a = cudaFuncAttributePreferredSharedMemoryCarveout; break;
    case FuncAttribute::non_portable_cluster_size: a = cudaFuncAttributeNonPortableClusterSizeAllowed; break;
  }
  return st(cudaFuncSetAttribute(func, a, value));
}

Status func_set_cache_config(const void* func, CacheConfig config) {
  if (emulated()) return emu::func_set_cache_config(func, config);
  cudaFuncCache c = cudaFuncCachePreferNone;
  switch (config) {
    case CacheConfig::prefer_none: c = cudaFuncCachePreferNone; break;
    case CacheConfig::prefer_shared: c = cudaFuncCachePreferShared; break;
    case CacheConfig::prefer_l1: c = cudaFuncCachePreferL1; break;
    case CacheConfig::prefer_equal: c = cudaFuncCachePreferEqual; break;
  }
  return st(cudaFuncSetCacheConfig(func, c));
}

Status func_get_attributes(FuncAttributes* attributes, const void* func) {
  if (emulated()) return emu::func_get_attributes(attributes, func);
  cudaFuncAttributes a;
  const cudaError_t e = cudaFuncGetAttributes(&a, func);
  if (e != cudaSuccess) return st(e);
  attributes->num_regs = a.numRegs;
  attributes->shared_size_bytes = a.sharedSizeBytes;
  attributes->local_size_bytes = a.localSizeBytes;
  attributes->max_threads_per_block = a.maxThreadsPerBlock;
  attributes->max_dynamic_shared_size_bytes = a.maxDynamicSharedSizeBytes;
  attributes->preferred_shmem_carveout = a.preferredShmemCarveout;
  return 0;
}

Status launch(const LaunchConfig& c, const void* func, void** args, std::function<void()> twin) {
  if (emulated()) return emu::launch(c, func, args, std::move(twin));
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(c.grid.x, c.grid.y, c.grid.z);
  config.blockDim = dim3(c.block.x, c.block.y, c.block.z);
  config.dynamicSmemBytes = c.dynamic_smem;
  config.stream = cs(c.stream);
  cudaLaunchAttribute attrs[2]{};
  unsigned n = 0;
  if (c.cluster) {
    attrs[n].id = cudaLaunchAttributeClusterDimension;
    attrs[n].val.clusterDim.x = c.cluster->x;
    attrs[n].val.clusterDim.y = c.cluster->y;
    attrs[n].val.clusterDim.z = c.cluster->z;
    ++n;
  }
  if (c.programmatic_serialization) {
    attrs[n].id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attrs[n].val.programmaticStreamSerializationAllowed = 1;
    ++n;
  }
  config.attrs = attrs;
  config.numAttrs = n;
  return st(cudaLaunchKernelExC(&config, func, args));
}

Status get_last_error() { return emulated() ? emu::get_last_error() : st(cudaGetLastError()); }
Status peek_last_error() { return emulated() ? emu::peek_last_error() : st(cudaPeekAtLastError()); }
const char* error_string(Status status) {
  return emulated() ? emu::error_string(status) : cudaGetErrorString(static_cast<cudaError_t>(status));
}

}  // namespace norvel::dev
