// Failed attempts of one GPU: each is reported with its CUDA error and is
// not counted as an attempt; a GPU whose attempts keep failing ends its
// worker, as one whose context cannot be created does.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace norvel {

class AttemptFailures {
 public:
  static constexpr int kLimit = 3;

  // Prints "[w{} gpu{}] worker error: {:#}"; true once kLimit attempts in a
  // row have failed.
  bool failed(uint64_t worker, int32_t device, const Error& error);
  void succeeded() { in_row_ = 0; }

  // The error that ends the worker after kLimit failures in a row.
  static Error gave_up();

 private:
  int in_row_ = 0;
};

}  // namespace norvel
