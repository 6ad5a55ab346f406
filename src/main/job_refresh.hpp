// Keeping the shared job current: the polling coordinator thread and the
// push work-channel task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "main/job_slot.hpp"

namespace norvel {

void publish_job(JobSlot& slot, Job job);

// Waits between polls in one-second steps; with `second` replaceable so
// tests need not wait real seconds.
struct RefreshClock {
  std::function<void()> second;                               // blocking, coordinator thread
  std::function<asio::awaitable<void>(uint64_t)> sleep_for;   // asynchronous, work channel
  static RefreshClock real();
};

void coordinator(std::string host, uint16_t port, uint64_t k, std::shared_ptr<JobSlot> slot,
                 asio::io_context& runtime, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> push, RefreshClock clock = RefreshClock::real());

asio::awaitable<void> work_channel(std::string host, uint16_t port, std::string wallet, std::string worker,
                                   uint64_t k, std::shared_ptr<JobSlot> slot, std::shared_ptr<std::atomic<bool>> push,
                                   std::shared_ptr<std::atomic<bool>> stop, RefreshClock clock = RefreshClock::real());

}  // namespace norvel
