// One pool job as the miner uses it, and the fixed configuration of every job.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "api/proof.hpp"
#include "main/mining_info.hpp"
#include "base/error.hpp"
#include "base/u256.hpp"

namespace norvel {

// Built once and shared read-only between threads.
struct Job {
  std::string header_text;  // the header's Base64 text as the pool sent it
  std::string target_text;  // the pool's target in decimal
  zk_pow::MiningConfiguration config;
  std::array<uint8_t, 32> job_key{};  // BLAKE3(header bytes || configuration bytes)
  U256 scaled_target;                 // pool target x K x tile rows x tile columns, at most all ones
  std::array<uint8_t, 32> prev_block_hash{};  // in memory order
};

// K, rank 128, tiles of rows {0, 8} of A and the 64 rows {8j, 8j + 1} of B.
zk_pow::MiningConfiguration build_config(uint64_t k);

// Fails with "header parse: {}" and the parser's message. A scaled target
// past 256 bits is capped at 2^256 - 1.
Result<Job> setup_job(MiningInfo info, uint64_t k);

// A job without a pool: key 07..07 and the all-ones bound, so every tile wins.
Job dummy_job(uint64_t k);

}  // namespace norvel
