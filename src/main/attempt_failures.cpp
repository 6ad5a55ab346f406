#include "main/attempt_failures.hpp"

#include "base/output.hpp"

namespace norvel {

bool AttemptFailures::failed(uint64_t worker, int32_t device, const Error& error) {
  eprintf("[w{} gpu{}] worker error: {}\n", worker, device, error.chain());
  return ++in_row_ >= kLimit;
}

Error AttemptFailures::gave_up() { return Error::fmt("{} failed attempts in a row", kLimit); }

}  // namespace norvel
