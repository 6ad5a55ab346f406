#include "emulated/ptx/mbarrier.hpp"

namespace norvel::emu::ptx {
namespace {

// Word layout: bit 0 phase, bits 1-20 expected, 21-40 pending, 41-61 the
// transaction count (two's complement, 21 bits), bit 63 set once initialised.
constexpr uint64_t kInitialised = uint64_t(1) << 63;
constexpr uint64_t kCountMask = kMbarrierMaxCount;
constexpr uint64_t kTxMask = (uint64_t(1) << 21) - 1;

bool fail(std::string* error, std::string what) {
  *error = std::move(what);
  return false;
}

}  // namespace

uint64_t Mbarrier::word() const {
  return kInitialised | phase | (uint64_t(expected) << 1) | (uint64_t(pending) << 21) |
         ((uint64_t(uint32_t(tx)) & kTxMask) << 41);
}

bool Mbarrier::initialised(uint64_t word) { return (word & kInitialised) != 0; }

Mbarrier Mbarrier::from_word(uint64_t word) {
  Mbarrier m;
  m.phase = uint32_t(word & 1);
  m.expected = uint32_t((word >> 1) & kCountMask);
  m.pending = uint32_t((word >> 21) & kCountMask);
  const uint32_t tx = uint32_t((word >> 41) & kTxMask);
  m.tx = int32_t(tx << 11) >> 11;  // sign-extend the 21 bits
  return m;
}

std::optional<Mbarrier> Mbarrier::init(uint32_t count, std::string* error) {
  if (count == 0 || count > kMbarrierMaxCount) {
    fail(error, "mbarrier.init count " + std::to_string(count) + " outside 1 .. 2^20-1");
    return std::nullopt;
  }
  Mbarrier m;
  m.expected = m.pending = count;
  return m;
}

bool Mbarrier::arrive(uint32_t count, std::string* error) {
  if (count == 0 || count > pending)
    return fail(error, "mbarrier arrival of " + std::to_string(count) + " with " + std::to_string(pending) +
                           " pending");
  pending -= count;
  complete_if_done();
  return true;
}

bool Mbarrier::expect_tx(uint32_t bytes, std::string* error) {
  if (int64_t(tx) + bytes > kMbarrierMaxTx) return fail(error, "mbarrier transaction count overflows");
  tx += int32_t(bytes);
  return true;
}

bool Mbarrier::complete_tx(uint32_t bytes, std::string* error) {
  if (int64_t(tx) - int64_t(bytes) < -kMbarrierMaxTx) return fail(error, "mbarrier transaction count underflows");
  tx -= int32_t(bytes);
  complete_if_done();
  return true;
}

void Mbarrier::complete_if_done() {
  if (pending != 0 || tx != 0) return;
  phase ^= 1;
  pending = expected;
}

}  // namespace norvel::emu::ptx
