#include "main/cpu_reference.hpp"

#include <chrono>
#include <numeric>

#include "api/proof_utils.hpp"
#include "api/transcript.hpp"
#include "circuit/element_rules.hpp"
#include "circuit/norvel_noise.hpp"
#include "digest.hpp"
#include "padding.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

using norvel_blake3::Hash32;

namespace {

class StageTimer {
 public:
  StageTimer() : enabled_(env_set("GEN_PROFILE")), start_(Clock::now()) {}
  // Prints the time since the last stage and starts the next one.
  void stage(const char* label) {
    if (!enabled_) return;
    const auto now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start_).count();
    eprintf("[gen]   {:<8} {:6.2f} ms\n", label, ms);
    start_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  Clock::time_point start_;
};

std::vector<int8_t> random_matrix(const RandomBytes& random, uint64_t len) {
  std::vector<int8_t> out(len);
  random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  for (int8_t& v : out) v = zk_pow::matrix_entry(static_cast<uint8_t>(v));
  return out;
}

// The root of the matrix's commitment tree: the keyed hash of the matrix
// zero-padded to whole chunks (hashed in place when already whole).
Hash32 commit(const std::vector<int8_t>& matrix, const Hash32& key) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(matrix.data()), matrix.size());
  if (bytes.size() % norvel_blake3::kChunkLen == 0) return norvel_blake3::blake3_digest(bytes, key);
  return norvel_blake3::blake3_digest(norvel_blake3::pad_to_chunk_boundary(bytes), key);
}

Hash32 hash_pair(const Hash32& first, const Hash32& second) {
  std::array<uint8_t, 64> message;
  std::copy(first.begin(), first.end(), message.begin());
  std::copy(second.begin(), second.end(), message.begin() + 32);
  return norvel_blake3::blake3_digest(message);
}

void add_noise(std::vector<int8_t>& noised, const std::vector<int8_t>& plain,
               const std::vector<int8_t>& noise) {
  NORVEL_INVARIANT(noise.size() == plain.size(), "noise rows must cover the matrix");
  noised.resize(plain.size());
  for (size_t i = 0; i < plain.size(); ++i)
    noised[i] = static_cast<int8_t>(static_cast<uint8_t>(plain[i]) + static_cast<uint8_t>(noise[i]));
}

std::vector<const int8_t*> tile_row_pointers(const std::vector<int8_t>& matrix, uint64_t base,
                                     const std::vector<uint64_t>& offsets, uint64_t k,
                                     uint64_t used, const char* what) {
  std::vector<const int8_t*> rows;
  for (uint64_t o : offsets) {
    const uint64_t row = base + o;
    NORVEL_INVARIANT(used == 0 || row * k + used <= matrix.size(), what);
    rows.push_back(matrix.data() + row * k);
  }
  return rows;
}

// One dot product of a slice. It reads only the witness, which nothing writes
// while a reference runs; under the thread sanitizer, checking each of these
// byte reads made the reference some ten times slower and checked nothing.
__attribute__((no_sanitize("thread"), noinline)) int64_t slice_dot(const int8_t* a, const int8_t* b,
                                                                 uint64_t lo, uint64_t hi) {
  int64_t dot = 0;
  for (uint64_t p = lo; p < hi; ++p) dot += int32_t{a[p]} * int32_t{b[p]};
  return dot;
}

// Runs the tile's product slice by slice and hands on_slice(s, F) the XOR of
// its cumulative sums after each whole slice s (from 1) of `width` values.
template <typename OnSlice>
void for_each_slice(const Witness& w, const Layout& l, uint64_t k, uint64_t width, uint64_t rt,
                    uint64_t ct, OnSlice&& on_slice) {
  NORVEL_INVARIANT(width != 0, "slice width must not be 0");
  const uint64_t slices = k / width;
  const auto a = tile_row_pointers(w.a_noised, l.row_bases[rt], l.row_offsets, k, slices * width,
                           "tile row outside a_noised");
  const auto b = tile_row_pointers(w.b_noised, l.col_bases[ct], l.col_offsets, k, slices * width,
                           "tile row outside b_noised");
  std::vector<uint32_t> sums(a.size() * b.size(), 0);
  for (uint64_t s = 1; s <= slices; ++s) {
    const uint64_t lo = (s - 1) * width, hi = s * width;
    uint32_t f = 0;
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = 0; j < b.size(); ++j) {
        const int64_t dot = slice_dot(a[i], b[j], lo, hi);
        uint32_t& sum = sums[i * b.size() + j];
        sum += static_cast<uint32_t>(dot);  // int32 accumulation, wrapping
        f ^= sum;
      }
    on_slice(s, f);
  }
}

U256 tile_hash(const Witness& w, const Layout& l, uint64_t k, uint64_t width, uint64_t rt,
               uint64_t ct) {
  std::array<uint32_t, zk_pow::kTranscriptWords> state{};
  for_each_slice(w, l, k, width, rt, ct,
                 [&](uint64_t s, uint32_t f) { zk_pow::fold_slice(state.data(), s, f); });
  return U256::from_le_bytes(zk_pow::compute_jackpot_hash(state, w.jackpot_key));
}

}  // namespace

Witness gen_witness(const RandomBytes& random, uint64_t m, uint64_t n, uint64_t k, const Job& job,
                    bool with_noise) {
  StageTimer timer;
  Witness w;
  w.a_plain = random_matrix(random, m * k);
  w.b_plain = random_matrix(random, n * k);
  timer.stage("rand");

  const Hash32 root_a = commit(w.a_plain, job.job_key);
  const Hash32 root_b = commit(w.b_plain, job.job_key);
  w.seed_b = hash_pair(job.job_key, root_b);
  w.jackpot_key = hash_pair(w.seed_b, root_a);
  timer.stage("commit");
  if (!with_noise) return w;

  std::vector<uint64_t> rows(m), cols(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  const auto noise =
      zk_pow::compute_noise_for_indices(k, job.config.rank, {w.seed_b, w.jackpot_key}, rows, cols);
  timer.stage("noise");

  add_noise(w.a_noised, w.a_plain, noise.a_noise);
  add_noise(w.b_noised, w.b_plain, noise.b_noise);
  timer.stage("noised");
  return w;
}

std::optional<TileIndex> search_cpu(const Witness& witness, const Job& job, const Layout& layout,
                                    uint64_t k) {
  for (uint64_t rt = 0; rt < layout.n_row_tiles; ++rt)
    for (uint64_t ct = 0; ct < layout.n_col_tiles; ++ct)
      if (tile_hash(witness, layout, k, job.config.rank, rt, ct) <= job.scaled_target)
        return TileIndex{rt, ct};
  return std::nullopt;
}

BestTile best_cpu_tile_and_bound(const Witness& witness, const Layout& layout, uint64_t k) {
  BestTile best{{0, 0}, U256::max()};
  for (uint64_t rt = 0; rt < layout.n_row_tiles; ++rt)
    for (uint64_t ct = 0; ct < layout.n_col_tiles; ++ct) {
      const U256 h = tile_hash(witness, layout, k, zk_pow::kTranscriptSliceWidth, rt, ct);
      if (h < best.hash) best = {{rt, ct}, h};
    }
  return best;
}

std::vector<int32_t> xored_cpu(const Witness& witness, const Layout& layout, uint64_t k) {
  const uint64_t nrt = layout.n_row_tiles, nct = layout.n_col_tiles;
  std::vector<int32_t> words((k / zk_pow::kTranscriptSliceWidth) * nrt * nct, 0);
  for (uint64_t rt = 0; rt < nrt; ++rt)
    for (uint64_t ct = 0; ct < nct; ++ct)
      for_each_slice(witness, layout, k, zk_pow::kTranscriptSliceWidth, rt, ct,
                     [&](uint64_t s, uint32_t f) {
                       words[((s - 1) * nrt + rt) * nct + ct] = static_cast<int32_t>(f);
                     });
  return words;
}

}  // namespace norvel
