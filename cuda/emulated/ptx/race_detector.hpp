// Shared-memory race detection for one block at a time: two accesses of the
// same byte by different threads, at least one a write, with no barrier
// between them. Barrier intervals are numbered (epochs); each byte keeps its
// last write, its readers and its atomic users of the latest interval, so a
// check is a few compares per byte. Atomics do not race with each other.
#pragma once

#include <cstdint>
#include <vector>

namespace norvel::emu::ptx {

enum class Access : uint8_t { read, write, atomic };

struct Race {
  uint32_t address = 0;
  uint32_t other_thread = 0;
  int32_t other_line = 0;
  Access other = Access::read;
};

class RaceDetector {
 public:
  // Starts a block with `bytes` of shared memory: every earlier access is
  // forgotten (a new epoch beyond all recorded ones).
  void begin_block(uint32_t bytes);
  uint32_t epoch() const { return epoch_; }
  // A barrier completed: accesses after it are ordered after those before.
  void next_epoch() { ++epoch_; }
  // Records an access by `thread` at `line`. `since` is the epoch from which
  // the access may have happened (the current epoch, or an asynchronous
  // copy's issue epoch). True when it races, with *race describing the other.
  bool access(uint32_t address, uint32_t bytes, uint32_t thread, int32_t line, Access kind, uint32_t since,
              Race* race);

 private:
  struct Byte {
    uint32_t write_epoch = 0, read_epoch = 0, atomic_epoch = 0;
    uint16_t writer = 0, reader = 0, atomic_user = 0;
    bool many_readers = false, many_atomic = false;
    int32_t write_line = 0, read_line = 0, atomic_line = 0;
  };
  std::vector<Byte> bytes_;
  uint32_t epoch_ = 0;
};

}  // namespace norvel::emu::ptx
