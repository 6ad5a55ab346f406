#include "main/submit_msg.hpp"

#include <algorithm>

#include "base/env.hpp"

namespace norvel {

uint64_t submit_queue_cap() {
  // A zero value is raised to 1, so the queue always holds at least one share.
  return std::max<uint64_t>(env_unsigned("NORVEL_SUBMIT_QUEUE", kDefaultSubmitQueueCap), 1);
}

}  // namespace norvel
