// What developer mode's loop, checks and benchmarks share: the device (none
// on the CPU), the mode, the shape, the host witnesses and the per-attempt
// search of the host-witness modes.
#pragma once

#include <cstdint>
#include <optional>

#include "gpu/gpu_miner.hpp"
#include "main/cpu_reference.hpp"
#include "main/dev_settings.hpp"
#include "main/thread_boundary.hpp"

namespace norvel {

struct Job;
struct Layout;

struct DevRig {
  DevMode mode = DevMode::resident;
  gpu::GpuMiner* miner = nullptr;  // none in CPU mode
  const Layout* layout = nullptr;
  uint64_t m = 0, n = 0, k = 0;
  bool full_ab = false;  // FULL_AB as read
  RandomBytes random;    // feeds every host witness
  ThreadStart start_thread = os_thread_start();  // the parallel benchmark's threads
};

// Uniform bytes from a generator seeded once from the operating system.
RandomBytes os_seeded_random();

// A fresh host witness for the job, noised on the host when asked.
Witness dev_witness(DevRig& rig, const Job& job, bool with_noise);

// One attempt of a host-witness mode on its witness: the CPU search, the
// device search of the host-noised matrices, or the device search that adds
// the noise itself; a failed device call is the error.
Result<std::optional<gpu::Tile>> host_search(DevRig& rig, const Witness& w, const Job& job);

}  // namespace norvel
