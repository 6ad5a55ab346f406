#include "emulated/ptx/scheduler.hpp"

#include "emulated/ptx/splitmix.hpp"

namespace norvel::emu::ptx {
namespace {

uint32_t live_threads(const Block& b) {
  uint32_t n = 0;
  for (const Warp& w : b.warps) n += uint32_t(__builtin_popcount(w.live));
  return n;
}

void release_if_complete(Block& b) {
  if (b.bar_arrived == 0 || b.bar_arrived < live_threads(b)) return;
  for (Warp& w : b.warps) w.parked = 0;
  b.bar_arrived = 0;
  b.races->next_epoch();
}

// Runs one instruction for the lanes at the warp's lowest program counter;
// false when the warp cannot go on at once (parked, stalled, exited, failed).
bool step(Block& b, Warp& w) {
  const uint32_t active = w.live & ~w.parked;
  if (active == 0) return false;
  uint32_t pc = ~0u;
  for (uint32_t m = active; m != 0; m &= m - 1) pc = std::min(pc, w.pc[__builtin_ctz(m)]);
  uint32_t group = 0;
  for (uint32_t m = active; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    if (w.pc[l] == pc) group |= 1u << l;
  }
  const Program& p = *b.program;
  if (pc >= p.code.size()) {  // the end of the code: the lanes leave
    exit_lanes(w, group);
    return false;
  }
  const Instr& in = p.code[pc];
  uint32_t lanes = group;
  if (in.guard >= 0) {
    const uint64_t* g = w.reg(in.guard);
    uint32_t on = 0;
    for (uint32_t m = group; m != 0; m &= m - 1) {
      const int l = __builtin_ctz(m);
      if ((g[l] != 0) != in.guard_negated) on |= 1u << l;
    }
    lanes = on;
  }
  for (uint32_t m = group; m != 0; m &= m - 1) w.pc[__builtin_ctz(m)] = pc + 1;
  if (in.warp_collective && lanes != w.live) {
    w.fail(in, __builtin_ctz(group), "warp-wide instruction executed by only part of the warp");
    return false;
  }
  const uint32_t live = w.live, parked = w.parked;
  if (lanes != 0) {
    in.exec(w, in, lanes);
    ++b.counters->warp_instructions[size_t(in.cls)];
    b.counters->thread_instructions += uint64_t(__builtin_popcount(lanes));
  }
  if (w.stalled) {
    for (uint32_t m = group; m != 0; m &= m - 1) w.pc[__builtin_ctz(m)] = pc;
    return false;
  }
  return !b.failed() && w.live == live && w.parked == parked;
}

void report_deadlock(Block& b) {
  std::string what;
  for (const Warp& w : b.warps) {
    if (w.live == 0) continue;
    if (!what.empty()) what += "; ";
    what += "warp " + std::to_string(w.index) + ": ";
    const uint32_t active = w.live & ~w.parked;
    if (w.parked != 0) {
      uint32_t line = 0;
      const int l = __builtin_ctz(w.parked);
      if (w.pc[l] > 0) line = uint32_t(b.program->code[w.pc[l] - 1].line);
      what += std::to_string(__builtin_popcount(w.parked)) + " threads at bar.sync 0 (PTX line " +
              std::to_string(line) + ")";
    }
    if (active != 0 && w.stalled) {
      const int l = __builtin_ctz(active);
      what += (w.parked != 0 ? ", " : "") + std::to_string(__builtin_popcount(active)) + " threads waiting for " +
              (w.wait.describe ? w.wait.describe(w.wait) : std::string("a condition")) + " (PTX line " +
              std::to_string(b.program->code[w.pc[l]].line) + ")";
    }
  }
  const Launch& l = *b.launch;
  b.error = "kernel " + l.kernel + ": deadlock in block (" + std::to_string(b.ctaid.x) + "," +
            std::to_string(b.ctaid.y) + "," + std::to_string(b.ctaid.z) + "): " + std::to_string(b.bar_arrived) +
            " of " + std::to_string(live_threads(b)) + " live threads at bar.sync 0 and none can go on: " + what;
}

}  // namespace

void arrive_at_barrier(Warp& w, const Instr&, uint32_t lanes) {
  w.parked |= lanes;
  w.block->bar_arrived += uint32_t(__builtin_popcount(lanes));
  release_if_complete(*w.block);
}

void exit_lanes(Warp& w, uint32_t lanes) {
  w.live &= ~lanes;
  release_if_complete(*w.block);
}

void run_block(Block& b, uint64_t seed, uint64_t max_instructions) {
  SplitMix64 rng{seed};
  uint64_t executed = 0;
  std::vector<uint32_t> runnable;
  runnable.reserve(b.warps.size());
  while (!b.failed()) {
    runnable.clear();
    bool any_live = false;
    for (Warp& w : b.warps) {
      if (w.live == 0) continue;
      any_live = true;
      if ((w.live & ~w.parked) == 0) continue;
      if (w.stalled && !(w.wait.ready && w.wait.ready(b, w, w.wait))) continue;
      runnable.push_back(w.index);
    }
    if (!any_live) break;
    if (runnable.empty()) {
      report_deadlock(b);
      break;
    }
    Warp& w = b.warps[runnable[rng.next() % runnable.size()]];
    w.stalled = false;
    // A warp runs a varying number of instructions before another is picked.
    uint64_t n = 1 + rng.next() % 48;
    for (; n > 0; --n) {
      ++executed;
      if (!step(b, w)) break;
    }
    if (executed > max_instructions && !b.failed()) {
      b.error = "kernel " + b.launch->kernel + ": block (" + std::to_string(b.ctaid.x) + "," +
                std::to_string(b.ctaid.y) + "," + std::to_string(b.ctaid.z) + ") ran more than " +
                std::to_string(max_instructions) + " instructions without ending (a loop that never exits)";
    }
  }
  if (b.ext && !b.failed()) b.error = b.ext->finish(b);
}

}  // namespace norvel::emu::ptx
