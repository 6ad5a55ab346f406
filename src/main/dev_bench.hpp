// Developer mode's benchmark: attempts timed instead of mined, on one device
// context, on several in parallel threads, or with host witnesses, and the
// summary line they all end with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "main/dev_attempt.hpp"
#include "base/error.hpp"

namespace norvel {

struct Job;

// Attempts of thread t of `threads` in the parallel benchmark: the global
// attempt numbers t, t + threads, t + 2 * threads, ... below `total`.
std::vector<uint64_t> parallel_attempts(uint64_t total, uint64_t threads, uint64_t t);

std::string bench_summary(uint64_t attempts, double gen_seconds, double search_seconds, double ops, uint64_t hits);

// BENCH with `attempts`: runs the benchmark the mode and the environment
// choose and prints its summary.
Result<void> run_bench(DevRig& rig, const Job& job, uint64_t attempts);

}  // namespace norvel
