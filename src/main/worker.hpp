// One GPU worker of the multi-GPU driver: mines attempts back to back and
// admits every hit as a share without ever waiting.
#pragma once

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>

#include "main/job_slot.hpp"
#include "main/share_counters.hpp"
#include "main/submit_msg.hpp"
#include "base/error.hpp"

namespace norvel {

struct Layout;

// Every worker and the driver; a worker that fails before it arrives
// leaves the barrier for good so that nobody waits for it.
using StartBarrier = std::barrier<>;

struct WorkerArgs {
  uint64_t index = 0;
  int32_t device = 0;
  uint64_t m = 0, n = 0, k = 0;
  bool no_submit = false;
  bool log_hits = false;
  bool pool_mode = true;
  bool full_ab = false;
  uint64_t salt = 0;
  std::shared_ptr<const Layout> layout;
  std::shared_ptr<JobSlot> slot;
  SubmitQueue::Sender sender;  // empty when no_submit
  std::shared_ptr<ShareCounters> counters;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> failed;  // set when this worker ends with an error
  // Workers not ended by a broken invariant; the last of them to be so ends
  // the run as a failure, as an error does.
  std::shared_ptr<std::atomic<size_t>> unbroken;
  StartBarrier* barrier = nullptr;
  uint64_t cap = 1;
};

Result<void> worker_mine(WorkerArgs& args);

// The thread entry: reports a failure and sets the stop and failed flags. A
// broken invariant ends this worker alone, unless no other is left.
void worker_thread(WorkerArgs args);

}  // namespace norvel
