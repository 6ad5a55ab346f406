// mbarrier objects of the emulated device: the 64-bit word in shared memory
// and the operations on it. A phase completes when its pending arrivals and
// its transaction count are both zero; the barrier then starts the next
// phase with the expected arrivals again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvel::emu::ptx {

inline constexpr uint32_t kMbarrierMaxCount = (1u << 20) - 1;
inline constexpr int32_t kMbarrierMaxTx = (1 << 20) - 1;

struct Mbarrier {
  uint32_t phase = 0;     // the number of the current phase, modulo 2
  uint32_t expected = 0;  // arrivals per phase, set by init
  uint32_t pending = 0;   // arrivals the current phase still waits for
  int32_t tx = 0;         // transaction bytes it still waits for

  uint64_t word() const;
  static Mbarrier from_word(uint64_t word);
  // False for a word no mbarrier.init wrote.
  static bool initialised(uint64_t word);

  // The operations; each returns an error text for what the ISA leaves
  // undefined (a count out of range, more arrivals than pending).
  static std::optional<Mbarrier> init(uint32_t count, std::string* error);
  bool arrive(uint32_t count, std::string* error);           // completes the phase when it is the last
  bool expect_tx(uint32_t bytes, std::string* error);
  bool complete_tx(uint32_t bytes, std::string* error);      // completes the phase when it is the last
  // try_wait.parity: true once the phase of that parity has completed, i.e.
  // while the current phase has the other parity.
  bool phase_complete(uint32_t parity) const { return (parity & 1) != phase; }

 private:
  void complete_if_done();
};

}  // namespace norvel::emu::ptx
