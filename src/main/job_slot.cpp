#include "main/job_slot.hpp"

namespace norvel {

void JobSlot::publish(Job job) {
  {
    std::shared_lock lock(mu_);
    if (job_->job_key == job.job_key) return;
  }
  auto fresh = std::make_shared<const Job>(std::move(job));
  std::unique_lock lock(mu_);
  job_ = std::move(fresh);
}

bool JobSlot::replace_if_unchanged(const std::array<uint8_t, 32>& key_before, Job job) {
  auto fresh = std::make_shared<const Job>(std::move(job));
  std::unique_lock lock(mu_);
  if (job_->job_key != key_before || key_before == fresh->job_key) return false;
  job_ = std::move(fresh);
  return true;
}

}  // namespace norvel
