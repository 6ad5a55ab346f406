/*
 * Builds the expiry error, in seconds when the limit is whole seconds: 30000 ms reads "timed out
 * after 30 s", while 1500 ms reads "timed out after 1500 ms".
 */
#include "pool/deadline.hpp"

namespace norvel::pool {

Error Deadline::timed_out() const {
  auto ms = limit_.count();
  if (ms % 1000 == 0) return Error::fmt("timed out after {} s", ms / 1000);
  return Error::fmt("timed out after {} ms", ms);
}

}  // namespace norvel::pool
