// Kernel attributes set once per device and kernel before its first launch.
#pragma once

#include <atomic>

#include "device/device.hpp"
#include "gemm/search_switches.hpp"
#include "base/env.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

// Flags per device ordinal 0..63; a device outside that range has its
// attributes set at every launch, so it is never left without them.
struct AttrDone {
  std::atomic<bool> done[64] = {};
};

struct KernelAttributes {
  int dynamic_smem = 0;
  bool cache_config = true;   // consult FUNC_CACHE_CONFIG
  bool cluster = false;       // allow non-portable cluster sizes
};

inline void set_attributes_once(AttrDone& table, const void* kernel, KernelAttributes const& want) {
  int device = 0;
  dev::get_device(&device);
  std::atomic<bool>* flag = device >= 0 && device < 64 ? &table.done[device] : nullptr;
  if (flag != nullptr && flag->load(std::memory_order_acquire)) return;
  dev::func_set_attribute(kernel, dev::FuncAttribute::max_dynamic_shared_memory, want.dynamic_smem);
  if (want.cluster) dev::func_set_attribute(kernel, dev::FuncAttribute::non_portable_cluster_size, 1);
  if (want.cache_config) {
    if (auto const preference = cache_preference()) dev::func_set_cache_config(kernel, *preference);
  }
  if (env_set("SHMEM_CARVEOUT"))
    dev::func_set_attribute(kernel, dev::FuncAttribute::preferred_shared_memory_carveout, 100);
  if (flag != nullptr) flag->store(true, std::memory_order_release);
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
