// Counters of the kernels the PTX executor ran, kept on request for the
// counters benchmark: one record per launch, with what a profiler would show.
#pragma once

#include <string>
#include <vector>

#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {

struct LaunchStats {
  std::string kernel;
  const Program* program = nullptr;
  dev::Dim3 grid, block;
  Counters counters;  // per_instruction filled
  double seconds = 0;  // host time of the run
};

// From now on, each launch's stats are kept (on) or not (off, the default).
void record_launch_stats(bool on);
bool recording_launch_stats();
void add_launch_stats(LaunchStats stats);
// The records kept since the last call, oldest first.
std::vector<LaunchStats> take_launch_stats();

}  // namespace norvel::emu::ptx
