#include "main/b_rebuild.hpp"

#include "base/parallel_for.hpp"

#include "common/matrix_gen.hpp"

namespace norvel {

void generate_matrix(std::span<int8_t> out, uint64_t seed) {
  const uint64_t draws = (out.size() + 7) / 8;
  // Draws are independent; 8192 of them (64 KiB) per task.
  norvel::parallel_for(tbb::blocked_range<uint64_t>(0, draws, 8192), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) kc::gen_matrix_draw(out.data(), out.size(), seed, i);
  });
}

void apply_chunk_rewrite(std::span<int8_t> b, uint64_t attempt) { kc::rewrite_b_block(b.data(), b.size(), attempt); }

std::vector<uint8_t>& BRebuildCache::rebuild(uint64_t worker, const std::array<uint8_t, 32>& job_key,
                                             uint64_t b_seed, uint64_t epoch, uint64_t attempt) {
  if (entries_.size() < worker + 1) entries_.resize(worker + 1);
  Entry& e = entries_[worker];
  if (!e.filled || e.job_key != job_key || e.b_seed != b_seed || e.epoch != epoch) {
    e.b_plain.resize(b_len_);
    generate_matrix({reinterpret_cast<int8_t*>(e.b_plain.data()), b_len_}, b_seed);
    e.job_key = job_key;
    e.b_seed = b_seed;
    e.epoch = epoch;
    e.last_replayed.reset();
    e.filled = true;
  }
  uint64_t first = e.last_replayed ? *e.last_replayed + 1 : e.epoch;
  if (first <= attempt) {
    // Each rewrite replaces a whole block, so of a long run only the last
    // rewrite of every chunk shows.
    uint64_t chunks = b_len_ / kc::kChunkLen;
    if (chunks > 0 && attempt - first >= chunks) first = attempt - chunks + 1;
    std::span<int8_t> b(reinterpret_cast<int8_t*>(e.b_plain.data()), e.b_plain.size());
    for (uint64_t a = first; a <= attempt; ++a) apply_chunk_rewrite(b, a);
    e.last_replayed = attempt;
  }
  return e.b_plain;
}

}  // namespace norvel
