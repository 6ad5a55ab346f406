// Kernel launches under NORVEL_EMULATED_EXEC=ptx: the launched function's
// entry in the loaded image, its arguments packed as the entry declares
// them, run by the PTX executor when the stream reaches it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "emulated/ptx/executor.hpp"
#include "emulated/ptx/kernel_names.hpp"
#include "emulated/ptx/launch_stats.hpp"
#include "emulated/state.hpp"

namespace norvel::emu {
namespace {

struct Reports {
  std::mutex mu;
  std::string last;
};

Reports& reports() {
  static auto* r = new Reports;  // stream threads may report during static destruction
  return *r;
}

void fault(int device, const std::string& report) {
  std::fprintf(stderr, "emulated device %d: %s\n", device, report.c_str());
  {
    Reports& r = reports();
    std::lock_guard lock(r.mu);
    r.last = report;
  }
  set_faulted(device);
}

}  // namespace

std::string last_execution_error() {
  Reports& r = reports();
  std::lock_guard lock(r.mu);
  return r.last;
}

std::function<void()> ptx_kernel(const KernelImage& image, const void* func, void** args,
                                 const dev::LaunchConfig& config, int device, uint64_t seed) {
  std::string name = ptx::kernel_name(func);
  std::string error;
  const ptx::Program* program = nullptr;
  if (name.empty()) {
    char at[32];
    std::snprintf(at, sizeof at, "%p", func);
    error = std::string("the launched function at ") + at + " has no symbol naming its kernel";
  }
  else program = ptx::load_program(image.ptx, name, &error);
  if (program == nullptr && !name.empty()) {
    const std::string plain = ptx::without_internal_linkage(name);
    if (plain != name) {
      name = plain;
      program = ptx::load_program(image.ptx, plain, &error);
    }
  }
  if (program == nullptr) return [device, error] { fault(device, error); };
  auto launch = std::make_shared<ptx::Launch>();
  launch->program = program;
  launch->kernel = name;
  launch->params = ptx::pack_params(*program->entry, args);
  launch->grid = config.grid;
  launch->block = config.block;
  launch->dynamic_shared = uint32_t(config.dynamic_smem);
  launch->seed = seed;
  return [device, launch] {
    launch->memory.ranges = live_ranges();
    ptx::ExecOptions options;
    options.seed = launch->seed;
    options.per_instruction = ptx::recording_launch_stats();
    const auto start = std::chrono::steady_clock::now();
    ptx::ExecResult result = ptx::execute(*launch, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result.error.empty()) fault(device, result.error);
    if (options.per_instruction) {
      ptx::add_launch_stats(ptx::LaunchStats{launch->kernel, launch->program, launch->grid, launch->block,
                                             std::move(result.counters), took.count()});
    }
  };
}

}  // namespace norvel::emu
