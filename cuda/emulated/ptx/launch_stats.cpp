#include "emulated/ptx/launch_stats.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace norvel::emu::ptx {
namespace {

struct Store {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<LaunchStats> records;
};

Store& store() {
  static auto* s = new Store;  // stream threads may record during static destruction
  return *s;
}

}  // namespace

void record_launch_stats(bool on) { store().on = on; }
bool recording_launch_stats() { return store().on; }

void add_launch_stats(LaunchStats stats) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.records.push_back(std::move(stats));
}

std::vector<LaunchStats> take_launch_stats() {
  Store& s = store();
  std::lock_guard lock(s.mu);
  return std::exchange(s.records, {});
}

}  // namespace norvel::emu::ptx
