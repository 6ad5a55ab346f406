// Runs a kernel from its PTX: the module parsed and each entry decoded once,
// then the grid's blocks in parallel on host threads (blocks are
// independent), each block's warps interleaved in an order fixed by the seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_types.hpp"
#include "emulated/ptx/program.hpp"
#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {

// The decoded entry `name` of the PTX text, parsed and decoded on first use
// and kept for the process; null with error set when either fails.
const Program* load_program(std::string_view ptx, std::string_view name, std::string* error);

struct ExecOptions {
  uint64_t seed = 0;
  bool per_instruction = false;   // fill Counters::per_instruction
  // A block beyond this is reported, not left to hang: about a minute of a
  // spinning warp, far beyond the some 10^5 a gemm_g block runs.
  uint64_t max_block_instructions = uint64_t{1} << 28;
};

struct ExecResult {
  std::string error;  // empty when the kernel ran to its end
  Counters counters;
};

// Runs the launch; memory is what global accesses may touch.
ExecResult execute(const Launch& launch, const ExecOptions& options);

// Packs the arguments (argv as a launch gets them) into the entry's
// parameter buffer.
std::vector<uint8_t> pack_params(const Entry& entry, void* const* args);

}  // namespace norvel::emu::ptx
