// The driver's current job: one read-write lock over a shared pointer.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "main/job.hpp"

namespace norvel {

using JobPtr = std::shared_ptr<const Job>;

class JobSlot {
 public:
  explicit JobSlot(JobPtr first) : job_(std::move(first)) {}

  JobPtr current() const {
    std::shared_lock lock(mu_);
    return job_;
  }

  // The slot's job when its key differs from `key`, else null.
  JobPtr if_changed(const std::array<uint8_t, 32>& key) const {
    std::shared_lock lock(mu_);
    return job_->job_key == key ? nullptr : job_;
  }

  // Puts `job` in the slot unless the slot holds a job of the same key.
  void publish(Job job);

  // Puts `job` in the slot only if the slot still holds `key_before` and
  // that key differs from the new one.
  bool replace_if_unchanged(const std::array<uint8_t, 32>& key_before, Job job);

 private:
  mutable std::shared_mutex mu_;
  JobPtr job_;
};

}  // namespace norvel
