#include "emulated/ptx/race_detector.hpp"

namespace norvel::emu::ptx {

void RaceDetector::begin_block(uint32_t bytes) {
  if (bytes_.size() < bytes) bytes_.resize(bytes);
  // Every recorded access carries an epoch no later than the current one.
  ++epoch_;
}

bool RaceDetector::access(uint32_t address, uint32_t bytes, uint32_t thread, int32_t line, Access kind,
                          uint32_t since, Race* race) {
  const auto t = static_cast<uint16_t>(thread);
  auto found = [&](uint32_t at, uint16_t other, int32_t other_line, Access what) {
    *race = Race{at, other, other_line, what};
    return true;
  };
  for (uint32_t i = address; i < address + bytes; ++i) {
    Byte& b = bytes_[i];
    // Another thread's access in an interval this one may overlap.
    const bool write_seen = b.write_epoch >= since && b.write_epoch != 0 && b.writer != t;
    const bool read_seen = b.read_epoch >= since && b.read_epoch != 0 && (b.reader != t || b.many_readers);
    const bool atomic_seen = b.atomic_epoch >= since && b.atomic_epoch != 0 && (b.atomic_user != t || b.many_atomic);
    switch (kind) {
      case Access::read:
        if (write_seen) return found(i, b.writer, b.write_line, Access::write);
        if (atomic_seen) return found(i, b.atomic_user, b.atomic_line, Access::atomic);
        if (b.read_epoch == epoch_ && b.reader != t) b.many_readers = true;
        if (b.read_epoch != epoch_) b.many_readers = false;
        b.read_epoch = epoch_, b.reader = t, b.read_line = line;
        break;
      case Access::write:
        if (write_seen) return found(i, b.writer, b.write_line, Access::write);
        if (read_seen) return found(i, b.reader, b.read_line, Access::read);
        if (atomic_seen) return found(i, b.atomic_user, b.atomic_line, Access::atomic);
        b.write_epoch = epoch_, b.writer = t, b.write_line = line;
        break;
      case Access::atomic:
        if (write_seen) return found(i, b.writer, b.write_line, Access::write);
        if (read_seen) return found(i, b.reader, b.read_line, Access::read);
        if (b.atomic_epoch == epoch_ && b.atomic_user != t) b.many_atomic = true;
        if (b.atomic_epoch != epoch_) b.many_atomic = false;
        b.atomic_epoch = epoch_, b.atomic_user = t, b.atomic_line = line;
        break;
    }
  }
  return false;
}

}  // namespace norvel::emu::ptx
