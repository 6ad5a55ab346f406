// One captured share, from a worker to the submitter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/constants.hpp"
#include "main/job_slot.hpp"
#include "main/submit_queue.hpp"

namespace norvel {

using MatrixPtr = std::shared_ptr<const std::vector<int8_t>>;

struct SubmitMsg {
  MatrixPtr a_plain;                          // shared, compared by identity
  std::optional<std::vector<int8_t>> b_plain;  // full mode only
  JobPtr job;
  uint64_t worker = 0;
  uint64_t attempt = 0;
  uint64_t b_seed = 0;
  uint64_t epoch = 0;
  uint64_t row_tile = 0;
  uint64_t col_tile = 0;
};

using SubmitQueue = BoundedQueue<SubmitMsg>;

inline constexpr uint64_t kDefaultSubmitQueueCap = 64;

// NORVEL_SUBMIT_QUEUE: unsigned decimal, 64 when unusable, at least 1.
uint64_t submit_queue_cap();

inline constexpr uint64_t kWorkerSeedStep = 0x9E3779B97F4A7C15ULL;
inline uint64_t worker_seed(uint64_t salt, uint64_t index) { return salt ^ (index * kWorkerSeedStep); }
// The seed zq_prepare_a gives a worker's B, from which the submitter rebuilds it.
inline uint64_t b_seed_of(uint64_t worker_seed) { return worker_seed ^ kc::kSeedBXor; }

}  // namespace norvel
