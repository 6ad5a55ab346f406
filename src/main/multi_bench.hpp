// The driver's benchmark: attempts timed on every GPU instead of a mining
// run, or the stage times of one GPU's resident attempts.
#pragma once

#include "main/run_multi.hpp"
#include "base/error.hpp"

namespace norvel {

// Prints the benchmark's lines; fails with "bench worker panicked" when a
// bench worker ended with an error.
Result<void> run_multi_bench(const RunMultiArgs& args, double ops_per_attempt);

}  // namespace norvel
