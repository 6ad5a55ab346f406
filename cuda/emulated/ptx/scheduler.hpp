// Running one block: its warps interleave in a seeded order, each warp runs
// the lanes that share its lowest program counter, and bar.sync parks lanes
// until every live thread of the block has arrived. A block whose warps can
// none of them go on is a deadlock, reported with what each waits for.
#pragma once

#include <cstdint>

#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {

// Runs the block to its end or its first error (block.error); a block that
// runs more than max_instructions warp instructions fails as one that hangs.
void run_block(Block& block, uint64_t seed, uint64_t max_instructions);

// bar.sync 0: parks the lanes; the barrier completes once every live thread
// of the block waits at it.
void arrive_at_barrier(Warp& warp, const Instr& in, uint32_t lanes);
// The lanes leave the kernel (ret, exit); a barrier they no longer hold up completes.
void exit_lanes(Warp& warp, uint32_t lanes);

}  // namespace norvel::emu::ptx
