// Counters shared by the driver, the workers, the submitter and its tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvel {

struct ShareCounters {
  explicit ShareCounters(size_t workers) : attempts(workers) {}

  std::vector<std::atomic<uint64_t>> attempts;  // one per worker, written by that worker only
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> pending{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> net_err{0};
};

// Raises `pending` by one unless it already is at `bound`; never passes it.
inline bool admit_share(std::atomic<uint64_t>& pending, uint64_t bound) {
  uint64_t seen = pending.load();
  while (seen < bound)
    if (pending.compare_exchange_weak(seen, seen + 1)) return true;
  return false;
}

}  // namespace norvel
