// The submitter's CPU rebuild of a worker's stored B: the generator's matrix
// from B's seed with the chunk rewrites of attempts epoch..attempt replayed,
// byte for byte the device's B at that attempt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvel {

// The matrix from `seed`, generated whole.
void generate_matrix(std::span<int8_t> out, uint64_t seed);

// The rewrite of attempt `attempt`: the last 64 bytes of chunk
// (attempt mod chunk count). Needs at least one whole chunk.
void apply_chunk_rewrite(std::span<int8_t> b, uint64_t attempt);

class BRebuildCache {
 public:
  explicit BRebuildCache(uint64_t b_len) : b_len_(b_len) {}

  // The stored B of `worker` at `attempt` of the job prepared at `epoch`,
  // as int8 values in bytes. The caller may lend the buffer out (a tree
  // built over it without a copy) but puts it back before the next call.
  std::vector<uint8_t>& rebuild(uint64_t worker, const std::array<uint8_t, 32>& job_key, uint64_t b_seed,
                                uint64_t epoch, uint64_t attempt);

 private:
  struct Entry {
    bool filled = false;
    std::optional<uint64_t> last_replayed;
    std::vector<uint8_t> b_plain;
    std::array<uint8_t, 32> job_key{};
    uint64_t b_seed = 0;
    uint64_t epoch = 0;
  };
  uint64_t b_len_;
  std::vector<Entry> entries_;
};

}  // namespace norvel
