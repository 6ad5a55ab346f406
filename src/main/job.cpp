#include "main/job.hpp"

#include <algorithm>
#include <vector>

#include "circuit/element_rules.hpp"
#include "digest.hpp"

namespace norvel {

using zk_pow::MiningConfiguration;
using zk_pow::PeriodicPattern;

namespace {

PeriodicPattern fixed_pattern(const std::vector<uint32_t>& offsets, const char* name) {
  auto pattern = PeriodicPattern::from_list(offsets);
  NORVEL_INVARIANT(pattern.ok(), name);
  return *pattern;
}

}  // namespace

MiningConfiguration build_config(uint64_t k) {
  std::vector<uint32_t> col_offsets;
  for (uint32_t j = 0; j < 32; ++j) {
    col_offsets.push_back(8 * j);
    col_offsets.push_back(8 * j + 1);
  }
  MiningConfiguration config;
  config.k = static_cast<uint32_t>(k);
  config.rank = static_cast<uint16_t>(zk_pow::kNoiseRank);
  config.rows_pattern = fixed_pattern({0, 8}, "rows_pattern");
  config.cols_pattern = fixed_pattern(col_offsets, "cols_pattern");
  return config;
}

Result<Job> setup_job(MiningInfo info, uint64_t k) {
  auto header = zk_pow::IncompleteBlockHeader::from_bytes(info.header_bytes);
  if (!header.ok()) return Error::fmt("header parse: {}", header.error().message());

  Job job;
  job.config = build_config(k);

  const auto header_bytes = header->to_bytes();
  const auto config_bytes = job.config.to_bytes();
  std::array<uint8_t, zk_pow::IncompleteBlockHeader::kByteLen + MiningConfiguration::kByteLen> message;
  std::copy(header_bytes.begin(), header_bytes.end(), message.begin());
  std::copy(config_bytes.begin(), config_bytes.end(), message.begin() + header_bytes.size());
  job.job_key = norvel_blake3::blake3_digest(message);

  // Each factor is checked on its own, so no 64-bit intermediate can wrap.
  // A bound past 2^256 - 1 admits every hash, so the all-ones bound is the
  // same test and the job is mined rather than refused.
  std::optional<U256> scaled = info.target_value.checked_mul(k);
  if (scaled) scaled = scaled->checked_mul(job.config.rows_pattern.size());
  if (scaled) scaled = scaled->checked_mul(job.config.cols_pattern.size());
  job.scaled_target = scaled.value_or(U256::max());

  job.header_text = std::move(info.header_text);
  job.target_text = std::move(info.target_text);
  job.prev_block_hash = header->prev_block_hash;
  return job;
}

Job dummy_job(uint64_t k) {
  Job job;
  job.target_text = "dummy";
  job.config = build_config(k);
  job.job_key.fill(0x07);
  job.scaled_target = U256::max();
  return job;
}

}  // namespace norvel
