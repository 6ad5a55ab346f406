// What a profiler would show of the device code, from the PTX executor: one
// resident attempt at 256 x 512 x 2048 on an emulated 8.9 GPU for each search
// path (fused, separate, plain), and per kernel its instructions by class,
// tensor-core multiply-adds (M * N * K for a product), shared-memory
// wavefronts per request in the main loop, the fold and the epilogue (1 is
// conflict-free), global sectors per request against the fewest the
// requested bytes need, and the executor's speed.
//
//   ptx_counters            every path, each in a process of its own (the
//                           plain path's switch is read once per process)
//   ptx_counters PATH       one path: fused, separate or plain
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulated/ptx/launch_stats.hpp"
#include "gpu/gpu_miner.hpp"
#include "include/norvelkernel.h"
#include "main/job.hpp"
#include "main/layout.hpp"

namespace {

namespace ptx = norvel::emu::ptx;

constexpr uint64_t kM = 256, kN = 512, kK = 2048;
const char* const kPaths[] = {"fused", "separate", "plain"};

// The kernel's own name out of its mangled one: "gemm_g<1,0>", "blake3_bound_kernel_sm89", ...
std::string short_name(const std::string& mangled) {
  size_t p = mangled.rfind("_ZN", 0) == 0 ? 3 : 0;
  std::string name = mangled;
  while (p < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[p]))) {
    size_t q = p;
    while (q < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[q]))) ++q;
    const size_t n = std::stoul(mangled.substr(p, q - p));
    name = mangled.substr(q, n);
    p = q + n;
  }
  if (mangled.compare(p, 3, "ILb") == 0 && p + 7 < mangled.size()) {
    name += std::string("<") + mangled[p + 3] + "," + mangled[p + 7] + ">";
  }
  return name;
}

enum Region { prologue, main_loop, fold, epilogue };

// The region of each instruction: the main loop is the loop around the
// first mma (a tensor instruction that reads no memory, unlike ldmatrix);
// its shared atomics are the fold.
std::vector<Region> regions(const ptx::Program& p) {
  std::vector<Region> out(p.code.size(), prologue);
  size_t first_mma = p.code.size();
  for (size_t i = 0; i < p.code.size(); ++i) {
    if (p.code[i].cls == ptx::OpClass::tensor && p.code[i].space == ptx::Space::none) {
      first_mma = i;
      break;
    }
  }
  size_t begin = 0, end = 0;
  for (size_t i = first_mma; i < p.code.size(); ++i) {
    const int t = p.code[i].target;
    if (t >= 0 && size_t(t) <= first_mma) begin = size_t(t), end = i;
  }
  for (size_t i = 0; i < p.code.size(); ++i) {
    if (end == 0) break;
    if (i > end) out[i] = epilogue;
    else if (i >= begin) out[i] = p.code[i].cls == ptx::OpClass::atomic ? fold : main_loop;
  }
  return out;
}

struct Summary {
  const ptx::Program* program = nullptr;
  uint64_t launches = 0;
  ptx::Counters counters;
  double seconds = 0;
  uint64_t shared_req[4] = {}, shared_wave[4] = {}, shared_ideal[4] = {};
};

void report(const std::string& path, const std::vector<ptx::LaunchStats>& stats) {
  std::map<std::string, Summary> by_kernel;
  for (const ptx::LaunchStats& s : stats) {
    Summary& k = by_kernel[short_name(s.kernel)];
    k.program = s.program;
    ++k.launches;
    k.counters.add(s.counters);
    k.seconds += s.seconds;
  }
  std::printf("== %s path: one attempt at %llu x %llu x %llu\n", path.c_str(), (unsigned long long)kM,
              (unsigned long long)kN, (unsigned long long)kK);
  for (auto& [name, k] : by_kernel) {
    const ptx::Counters& c = k.counters;
    uint64_t warp = 0;
    for (uint64_t n : c.warp_instructions) warp += n;
    std::printf("%s: %llu launch(es), %llu warp instructions (%llu thread), %.3f s, %.1f M warp instr/s, %.1f M thread instr/s\n",
                name.c_str(), (unsigned long long)k.launches, (unsigned long long)warp,
                (unsigned long long)c.thread_instructions, k.seconds, warp / k.seconds / 1e6,
                c.thread_instructions / k.seconds / 1e6);
    std::printf("  by class:");
    for (size_t i = 0; i < c.warp_instructions.size(); ++i) {
      if (c.warp_instructions[i] != 0) std::printf(" %s %llu", ptx::class_name(ptx::OpClass(i)), (unsigned long long)c.warp_instructions[i]);
    }
    std::printf("\n");
    if (c.tensor_macs != 0) {
      const uint64_t mnk = kM * kN * kK;
      std::printf("  tensor-core multiply-adds %llu, M*N*K %llu: %s\n", (unsigned long long)c.tensor_macs,
                  (unsigned long long)mnk, c.tensor_macs == mnk ? "equal" : "DIFFERENT");
    }
    const std::vector<Region> region = regions(*k.program);
    uint64_t greq = 0, gsec = 0, gideal = 0;
    for (size_t i = 0; i < c.per_instruction.size(); ++i) {
      const ptx::Instr& in = k.program->code[i];
      const ptx::Counters::Requests& r = c.per_instruction[i];
      if (r.requests == 0) continue;
      if (in.space == ptx::Space::shared) {
        k.shared_req[region[i]] += r.requests;
        k.shared_wave[region[i]] += r.units;
        k.shared_ideal[region[i]] += r.ideal;
      } else {
        greq += r.requests;
        gsec += r.units;
        gideal += r.ideal;
      }
    }
    const char* names[] = {"prologue", "main loop", "fold", "epilogue"};
    for (int r = 0; r < 4; ++r) {
      if (k.shared_req[r] == 0) continue;
      std::printf("  shared, %s: %llu requests, %.2f wavefronts per request, %.2f without bank conflicts (%.2f-way)\n",
                  names[r], (unsigned long long)k.shared_req[r], double(k.shared_wave[r]) / k.shared_req[r],
                  double(k.shared_ideal[r]) / k.shared_req[r], double(k.shared_wave[r]) / k.shared_ideal[r]);
    }
    if (greq != 0) {
      std::printf("  global: %llu requests, %.2f sectors per request, %.2f for their distinct bytes (%.0f%% sector efficiency)\n",
                  (unsigned long long)greq, double(gsec) / greq, double(gideal) / greq, 100.0 * gideal / gsec);
    }
  }
}

int run_path(const std::string& path) {
  setenv("NORVEL_EMULATED_GPUS", "1", 0);
  setenv("NORVEL_EMULATED_EXEC", "ptx", 1);
  if (path == "plain") setenv("SKIP_BOUND", "1", 1);
  if (path == "separate") setenv("SEPARATE_BOUND", "1", 1);
  norvel::MiningInfo info;
  info.header_bytes.assign(76, 0x5a);
  info.target_text = "1000000000000000000000000000000";
  info.target_value = *norvel::U256::from_decimal(info.target_text);
  norvel::Job job = norvel::setup_job(info, kK).value();
  norvel::Layout layout = norvel::Layout::create(norvel::build_config(kK), kM, kN).value();
  auto miner = norvel::gpu::GpuMiner::create(0, kM, kN, kK, layout);
  if (!miner) {
    std::fprintf(stderr, "no emulated GPU\n");
    return 1;
  }
  const auto target = job.scaled_target.to_le_bytes();
  if (zq_prepare_a(miner->handle(), job.job_key.data(), target.data(), 7) != 0) return 1;
  ptx::record_launch_stats(true);
  const int32_t hit = zq_mine_full_bonly(miner->handle(), 1);
  ptx::record_launch_stats(false);
  if (hit < -1) {
    std::fprintf(stderr, "the attempt failed (%d)\n", hit);
    return 1;
  }
  report(path, ptx::take_launch_stats());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return run_path(argv[1]);
  int status = 0;
  for (const char* path : kPaths) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], path, static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
  }
  return status;
}
