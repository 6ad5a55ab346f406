// What an executing kernel holds: the launch (read-only while blocks run),
// a block (shared memory, barriers, its warps) and a warp (a program counter
// and the registers per lane). Instruction families reach memory only
// through Block, so the race detector and the counters see every access.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/device_types.hpp"
#include "emulated/ptx/program.hpp"
#include "emulated/ptx/race_detector.hpp"

namespace norvel::emu::ptx {

using Lanes = std::array<uint64_t, kWarpSize>;

inline uint64_t mask_bits(uint64_t v, unsigned bits) { return bits >= 64 ? v : v & ((uint64_t{1} << bits) - 1); }
inline int64_t sign_extend(uint64_t v, unsigned bits) {
  return bits >= 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits);
}

// Device and pinned host memory the kernel may touch, as sorted [begin, end).
struct MemoryMap {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool contains(uint64_t address, uint64_t bytes) const;
};

struct Counters {
  std::array<uint64_t, size_t(OpClass::count_)> warp_instructions{};
  uint64_t thread_instructions = 0;
  uint64_t tensor_macs = 0;  // multiply-adds of the tensor cores
  uint64_t shared_requests = 0, shared_wavefronts = 0;
  uint64_t global_requests = 0, global_sectors = 0;
  uint64_t shared_ideal = 0;   // the wavefronts with no bank conflict
  uint64_t global_ideal = 0;   // the sectors of each request's distinct bytes, packed
  // A memory instruction's requests and their wavefronts or sectors, with
  // the fewest those requests could take.
  struct Requests {
    uint64_t requests = 0, units = 0, ideal = 0;
  };
  std::vector<Requests> per_instruction;  // by decoded instruction, for a split by code region
  void add(const Counters& o);
};

struct Launch {
  const Program* program = nullptr;
  std::string kernel;
  std::vector<uint8_t> params;
  dev::Dim3 grid, block;
  uint32_t dynamic_shared = 0;
  uint64_t seed = 0;
  MemoryMap memory;
};

struct Block;
struct Warp;

// A condition a stalled warp waits for; the scheduler retries the warp's
// instruction once ready() holds, and reports a deadlock when no warp can
// go on. a and b are the family's own values (an address, a phase, ...).
struct Wait {
  bool (*ready)(const Block& block, const Warp& warp, const Wait& wait) = nullptr;
  std::string (*describe)(const Wait& wait) = nullptr;  // "mbarrier at 0x400 phase 1", for the report
  uint64_t a = 0, b = 0;
};

// State of an instruction family kept per block or per warp.
struct Extension {
  virtual ~Extension() = default;
  // Called when the block ends; an error text fails the launch.
  virtual std::string finish(Block&) { return {}; }
};

// A block's registers, [warp][register][lane], zero when the block starts.
// Kernels declare tens of thousands of registers and most blocks of a
// persistent grid write few of them, so a new block clears only the
// registers written since the last one began.
class RegisterFile {
 public:
  // Zeroed registers for `warps` warps of `count` registers each; the
  // pointer holds until the next reset.
  uint64_t* reset(size_t count, uint32_t warps);
  void written(int reg) {
    if (dirty_[size_t(reg)] == 0) dirty_[size_t(reg)] = 1, written_.push_back(reg);
  }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t[], Free> values_;  // from calloc: pages are mapped as they are first written
  size_t capacity_ = 0;
  std::vector<uint8_t> dirty_;  // per register, in any warp
  std::vector<int> written_;
  size_t count_ = 0;
  uint32_t warps_ = 0;
};

// A cp.async copy waiting for its group to be waited for.
struct AsyncCopy {
  uint64_t global = 0;
  uint32_t shared = 0;
  uint16_t bytes = 0, source_bytes = 0;  // source_bytes < bytes: the rest is zero-filled
  uint8_t lane = 0;
  uint32_t group = 0;        // kUncommitted until commit_group
  uint32_t issue_epoch = 0;
  int32_t line = 0;
  static constexpr uint32_t kUncommitted = 0xFFFFFFFFu;
};

struct Warp {
  Block* block = nullptr;
  uint32_t index = 0;
  std::array<uint32_t, kWarpSize> pc{};
  uint32_t live = 0;    // lanes that exist and have not exited
  uint32_t parked = 0;  // lanes waiting at a bar.sync
  uint64_t* regs = nullptr;  // [register][lane]
  bool stalled = false;
  Wait wait;
  std::vector<AsyncCopy> copies;
  std::array<uint32_t, kWarpSize> groups_committed{};
  std::unique_ptr<Extension> ext;

  uint64_t* reg(int r) { return regs + size_t(r) * kWarpSize; }
  const uint64_t* reg(int r) const { return regs + size_t(r) * kWarpSize; }
  uint32_t thread(int lane) const { return index * kWarpSize + uint32_t(lane); }
  // An operand's value per lane (register, immediate or special register).
  void read(const Operand& o, Lanes& out) const;
  uint64_t read(const Operand& o, int lane) const;
  // Writes the lanes of a register operand, cut to the register's width.
  void write(const Operand& o, const Lanes& v, uint32_t lanes);
  void write_reg(int reg, int lane, uint64_t v);
  // The instruction does not complete now: it is retried once wait is ready.
  void stall(const Wait& w) {
    stalled = true;
    wait = w;
  }
  // Fails the launch with a message naming the kernel, line and thread.
  void fail(const Instr& in, int lane, const std::string& what);
};

struct Block {
  const Launch* launch = nullptr;
  const Program* program = nullptr;
  dev::Dim3 ctaid;
  uint32_t threads = 0;
  std::vector<uint8_t> shared;
  std::vector<Warp> warps;
  RegisterFile regfile;
  RaceDetector* races = nullptr;
  Counters* counters = nullptr;
  uint32_t bar_arrived = 0;  // threads parked at bar.sync 0
  std::string error;         // the first execution error: the block stops
  std::unique_ptr<Extension> ext;

  bool failed() const { return !error.empty(); }
  // Shared memory for `lane`'s access of bytes at address, checked against
  // the block's shared size and the race detector; null after a failure.
  uint8_t* shared_at(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes, Access kind,
                     uint32_t since);
  uint8_t* shared_at(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes, Access kind) {
    return shared_at(w, in, lane, address, bytes, kind, races->epoch());
  }
  // Host memory behind a global address, checked against the live
  // allocations; null after a failure.
  uint8_t* global_at(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes);
  // Counts one shared request: wavefronts by distinct 128-byte rows touched
  // per bank, from the lanes' first addresses and access width.
  void count_shared(const Instr& in, const Lanes& addresses, uint32_t lanes, uint32_t bytes);
  // Counts one global request in 32-byte sectors.
  void count_global(const Instr& in, const Lanes& addresses, uint32_t lanes, uint32_t bytes);
};

}  // namespace norvel::emu::ptx
