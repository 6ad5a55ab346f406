// Types of the thin device layer, shared by the CUDA path and the emulated
// device. Status values are the CUDA runtime's error codes, so callers treat
// both paths alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace norvel::dev {

using Status = int;

namespace status {
inline constexpr Status success = 0;
inline constexpr Status invalid_value = 1;
inline constexpr Status memory_allocation = 2;
inline constexpr Status initialization_error = 3;
inline constexpr Status invalid_configuration = 9;
inline constexpr Status invalid_device_function = 98;
inline constexpr Status no_device = 100;
inline constexpr Status invalid_device = 101;
inline constexpr Status no_kernel_image = 209;
inline constexpr Status invalid_resource_handle = 400;
inline constexpr Status not_ready = 600;
inline constexpr Status illegal_address = 700;
inline constexpr Status not_supported = 801;
}  // namespace status

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
  uint64_t count() const { return uint64_t{x} * y * z; }
};

// Opaque queue and marker handles: a CUDA stream/event, or an emulated one.
// A null Stream is the legacy default stream.
using Stream = struct StreamHandle*;
using Event = struct EventHandle*;

struct DeviceProps {
  char name[256] = {};
  int major = 0;
  int minor = 0;
  int multiprocessors = 0;
  size_t total_global_mem = 0;
  size_t shared_mem_per_block = 0;
  size_t shared_mem_per_block_optin = 0;
  int max_threads_per_block = 0;
  int max_threads_dim[3] = {};
  int max_grid_size[3] = {};
  int l2_cache_size = 0;
  int persisting_l2_cache_max_size = 0;
  int access_policy_max_window_size = 0;
  int warp_size = 0;
};

enum class CopyKind { host_to_host, host_to_device, device_to_host, device_to_device, automatic };

enum class AccessProperty { normal, streaming, persisting };

struct AccessPolicyWindow {
  void* base = nullptr;
  size_t bytes = 0;
  float hit_ratio = 0.0f;
  AccessProperty hit = AccessProperty::normal;
  AccessProperty miss = AccessProperty::normal;
};

enum class FuncAttribute { max_dynamic_shared_memory, preferred_shared_memory_carveout, non_portable_cluster_size };

enum class CacheConfig { prefer_none, prefer_shared, prefer_l1, prefer_equal };

struct FuncAttributes {
  int num_regs = 0;
  size_t shared_size_bytes = 0;
  size_t local_size_bytes = 0;
  int max_threads_per_block = 0;
  int max_dynamic_shared_size_bytes = 0;
  int preferred_shmem_carveout = -1;
};

struct LaunchConfig {
  Dim3 grid;
  Dim3 block;
  size_t dynamic_smem = 0;
  Stream stream = nullptr;
  // The cluster-dimension attribute, passed whenever it is given (1x1x1
  // included); none: the launch carries no such attribute.
  std::optional<Dim3> cluster;
  bool programmatic_serialization = false;
  // The emulated device's view of the kernel's code: the image set of its
  // variant (null: a kernel outside the library, always loadable), and the
  // PTX target its CPU twin stands for when the kernel's body is compiled for
  // that target only (elsewhere the loaded kernel is empty and nothing runs).
  const char* images = nullptr;
  const char* twin_target = nullptr;
};

}  // namespace norvel::dev
