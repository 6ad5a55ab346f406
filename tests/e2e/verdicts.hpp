// The test pool's judge for end-to-end runs: every submitted proof verified
// from its bytes against the job it names, tallied per job header.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "share_verifier.hpp"
#include "testpool/test_pool.hpp"

namespace norvel::e2e {

// Every proof the pool receives, checked; tallied per job header.
class Verdicts {
 public:
  void issue(const testpool::Job& job) {
    std::lock_guard lock(mu_);
    targets_[job.header] = job.target;
  }
  std::string judge(const nlohmann::json& params) {
    std::lock_guard lock(mu_);
    const auto& mining_job = params.value("mining_job", nlohmann::json::object());
    std::string header = mining_job.value("incomplete_header_bytes", "");
    auto issued = targets_.find(header);
    std::string verdict;
    if (issued == targets_.end()) {
      verdict = "rejected: unknown job";
    } else if (!mining_job.contains("target") || !mining_job["target"].is_number() ||
               mining_job["target"].get<double>() != std::stod(issued->second)) {
      verdict = "rejected: target not echoed";
    } else {
      auto ok = testpool::verify_share(params.value("plain_proof", ""), header, issued->second);
      verdict = ok.ok() ? "accepted" : "rejected: " + ok.error().chain();
    }
    (verdict == "accepted" ? accepted_ : rejected_)[header] += 1;
    workers_.insert(params.value("worker", ""));
    return verdict;
  }
  size_t accepted(const std::string& header) {
    std::lock_guard lock(mu_);
    return accepted_[header];
  }
  // The count for a header, waited for with a bound for a loaded machine.
  bool wait_accepted(const std::string& header, size_t n, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (accepted(header) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  size_t rejected_total() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& [h, c] : rejected_) n += c;
    return n;
  }
  std::set<std::string> workers() {
    std::lock_guard lock(mu_);
    return workers_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> targets_;
  std::map<std::string, size_t> accepted_, rejected_;
  std::set<std::string> workers_;
};

}  // namespace norvel::e2e
