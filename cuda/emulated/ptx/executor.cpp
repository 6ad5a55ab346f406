#include "emulated/ptx/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "emulated/ptx/scheduler.hpp"

namespace norvel::emu::ptx {
namespace {

struct LoadedModule {
  Module module;
  std::string error;
  std::map<std::string, std::unique_ptr<Program>, std::less<>> programs;
  std::map<std::string, std::string, std::less<>> decode_errors;
};

struct Cache {
  std::mutex mu;
  std::map<const char*, std::unique_ptr<LoadedModule>> modules;  // by the text's address: images live for the process
};

Cache& cache() {
  static Cache* c = new Cache;  // used by streams that may outlive static destruction
  return *c;
}

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return z ^ (z >> 31);
}

// One host thread's reusable block state.
struct Worker {
  RaceDetector races;
  Counters counters;
  Block block;
};

// Workers outlive their launch: a block's register file and shared memory
// run to megabytes, and mapping them afresh on every launch's threads cost
// more than the launch itself.
struct WorkerPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Worker>> idle;
};

// Made when the library loads, before any thread can ask (no guarded local
// static, whose guard this file's uninstrumented build would hide from the
// thread sanitizer), and never destroyed: streams may outlive static
// destruction.
WorkerPool* const the_worker_pool = new WorkerPool;
WorkerPool& worker_pool() { return *the_worker_pool; }

std::unique_ptr<Worker> take_worker() {
  WorkerPool& p = worker_pool();
  std::lock_guard lock(p.mu);
  if (p.idle.empty()) return std::make_unique<Worker>();
  std::unique_ptr<Worker> w = std::move(p.idle.back());
  p.idle.pop_back();
  return w;
}

void give_back(std::unique_ptr<Worker> w) {
  WorkerPool& p = worker_pool();
  std::lock_guard lock(p.mu);
  p.idle.push_back(std::move(w));
}

void run_one(const Launch& l, const ExecOptions& o, Worker& wk, uint64_t linear) {
  const Program& p = *l.program;
  Block& b = wk.block;
  b.launch = &l;
  b.program = &p;
  b.ctaid = dev::Dim3{uint32_t(linear % l.grid.x), uint32_t(linear / l.grid.x % l.grid.y),
                      uint32_t(linear / (uint64_t(l.grid.x) * l.grid.y))};
  b.threads = uint32_t(l.block.count());
  b.error.clear();
  b.bar_arrived = 0;
  b.ext.reset();
  b.counters = &wk.counters;
  b.races = &wk.races;
  const uint32_t shared_bytes = p.dynamic_shared_offset + l.dynamic_shared;
  // Shared memory starts with what an earlier block left: a seeded pattern.
  b.shared.assign(shared_bytes, uint8_t(0xA5 ^ (l.seed & 0xFF)));
  wk.races.begin_block(shared_bytes);
  const uint32_t warps = (b.threads + kWarpSize - 1) / kWarpSize;
  const size_t per_warp = p.reg_bits.size() * kWarpSize;
  uint64_t* const regs = b.regfile.reset(p.reg_bits.size(), warps);
  b.warps.resize(warps);
  for (uint32_t i = 0; i < warps; ++i) {
    Warp& w = b.warps[i];
    w.block = &b;
    w.index = i;
    w.pc.fill(0);
    const uint32_t in_warp = std::min<uint32_t>(kWarpSize, b.threads - i * kWarpSize);
    w.live = in_warp == kWarpSize ? 0xFFFFFFFFu : (1u << in_warp) - 1;
    w.parked = 0;
    w.regs = regs + per_warp * i;
    w.stalled = false;
    w.wait = Wait{};
    w.copies.clear();
    w.groups_committed.fill(0);
    w.ext.reset();
  }
  run_block(b, mix(l.seed, linear), o.max_block_instructions);
}

}  // namespace

const Program* load_program(std::string_view ptx, std::string_view name, std::string* error) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto& slot = c.modules[ptx.data()];
  if (!slot) {
    slot = std::make_unique<LoadedModule>();
    if (auto m = parse(ptx, &slot->error)) slot->module = std::move(*m);
  }
  LoadedModule& lm = *slot;
  if (!lm.error.empty()) return *error = "cannot parse the PTX: " + lm.error, nullptr;
  if (auto it = lm.programs.find(name); it != lm.programs.end()) return it->second.get();
  if (auto it = lm.decode_errors.find(name); it != lm.decode_errors.end()) return *error = it->second, nullptr;
  const Entry* entry = lm.module.find(name);
  if (entry == nullptr) return *error = "the PTX has no entry " + std::string(name), nullptr;
  std::string why;
  auto program = decode(lm.module, *entry, &why);
  if (!program) {
    why = "kernel " + std::string(name) + ": " + why;
    lm.decode_errors.emplace(std::string(name), why);
    return *error = why, nullptr;
  }
  auto owned = std::make_unique<Program>(std::move(*program));
  const Program* out = owned.get();
  lm.programs.emplace(std::string(name), std::move(owned));
  return out;
}

std::vector<uint8_t> pack_params(const Entry& entry, void* const* args) {
  std::vector<uint8_t> out(entry.params.empty() ? 0 : entry.params.back().offset + entry.params.back().size);
  for (size_t i = 0; i < entry.params.size(); ++i) {
    std::memcpy(out.data() + entry.params[i].offset, args[i], entry.params[i].size);
  }
  return out;
}

ExecResult execute(const Launch& l, const ExecOptions& o) {
  const uint64_t blocks = l.grid.count();
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());  // one per core, at most the blocks
  threads = unsigned(std::min<uint64_t>(threads, blocks));
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  ExecResult result;
  uint64_t failed_block = ~uint64_t{0};
  auto work = [&] {
    std::unique_ptr<Worker> held = take_worker();
    Worker& wk = *held;
    wk.counters = Counters{};
    if (o.per_instruction) wk.counters.per_instruction.resize(l.program->code.size());
    for (uint64_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < blocks;) {
      run_one(l, o, wk, i);
      if (wk.block.failed()) {
        std::lock_guard lock(mu);
        // The lowest failing block's report, whichever thread ran it.
        if (i < failed_block) failed_block = i, result.error = wk.block.error;
        stop = true;
      }
    }
    {
      std::lock_guard lock(mu);
      result.counters.add(wk.counters);
    }
    give_back(std::move(held));
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  return result;
}

}  // namespace norvel::emu::ptx
