/*
 * Compares device output with host references before mining starts. run_dev_checks runs three
 * kinds of check in order and stops at the first error: the device-noise check for GPU modes other
 * than host_noise, the commitment check for full and resident modes, and then VALIDATE_BONLY,
 * VALIDATE_XORED and VALIDATE_WINNER when their variables are set. Each check prints a verdict
 * line and returns an Error on mismatch. Helpers recompute keyed BLAKE3 roots on the host and
 * locate the first differing element for the messages.
 */
#include "main/dev_checks.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "digest.hpp"
#include "include/norvelkernel.h"
#include "main/job.hpp"
#include "main/layout.hpp"
#include "padding.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

const char* verdict(bool ok) { return ok ? "OK" : "MISMATCH"; }

// Vector equality compares sizes as well as elements, so buffers of different lengths never match.
bool same(const std::vector<int8_t>& a, const std::vector<int8_t>& b) { return a == b; }

// Example: index 3 prints "Some(3)", and no index prints "None".
std::string debug_index(std::optional<size_t> i) { return i ? fmt::format("Some({})", *i) : "None"; }

std::string debug_tile(gpu::Tile t) { return fmt::format("({}, {})", t.first, t.second); }

// The matrix zero-extended to whole chunks, hashed in keyed mode: the root
// of its Merkle tree.
gpu::Key32 host_commitment(const std::vector<int8_t>& matrix, const gpu::Key32& key) {
  // The int8_t elements are reinterpreted as bytes without copying, so the same bytes the device
  // wrote are hashed.
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(matrix.data()), matrix.size());
  return norvel_blake3::blake3_digest(norvel_blake3::pad_to_chunk_boundary(bytes), key);
}

// Both roots against the host's; prints the verdict line first.
bool roots_match(const char* line, const std::vector<int8_t>& a, const std::vector<int8_t>& b,
                 const gpu::Key32& root_a, const gpu::Key32& root_b, const gpu::Key32& key) {
  const bool a_ok = host_commitment(a, key) == root_a;
  const bool b_ok = host_commitment(b, key) == root_b;
  // The line is a runtime format string whose two slots take the A and B verdicts.
  eprint(fmt::format(fmt::runtime(line), verdict(a_ok), verdict(b_ok)));
  return a_ok && b_ok;
}

// A failed read-back reads as zeros, which the comparison then reports.
std::pair<std::vector<int8_t>, std::vector<int8_t>> plain_or_zeros(DevRig& rig) {
  auto plain = rig.miner->get_plain();
  if (plain.ok()) return std::move(*plain);
  // The zero buffers have M*K elements for A and N*K for B.
  return {std::vector<int8_t>(rig.m * rig.k, 0), std::vector<int8_t>(rig.n * rig.k, 0)};
}

}  // namespace

// Example: {1,2,3} against {1,5,3} gives 1, while {1,2} against {1,2,9} gives none, because only
// the shorter length is compared.
std::optional<size_t> first_difference(std::span<const int8_t> a, std::span<const int8_t> b) {
  const size_t len = std::min(a.size(), b.size());
  for (size_t i = 0; i < len; ++i)
    if (a[i] != b[i]) return i;
  return std::nullopt;
}

Result<void> check_device_noise(DevRig& rig, const Job& job) {
  Witness w = dev_witness(rig, job, true);
  // The device noises the host's own plain matrices with the same jackpot key and B seed, so any
  // difference comes from noise generation alone.
  auto [a, b] = rig.miner->gen_noised(w.a_plain.data(), w.b_plain.data(), w.jackpot_key, w.seed_b);
  const bool a_ok = same(a, w.a_noised), b_ok = same(b, w.b_noised);
  eprintf("[validate] device-noise vs host-noise: A={} Bt={}\n", verdict(a_ok), verdict(b_ok));
  if (a_ok && b_ok) return {};
  return Error::fmt("on-device noise gen mismatch (A@{}, Bt@{}) \xe2\x80\x94 aborting",
                    debug_index(first_difference(a, w.a_noised)), debug_index(first_difference(b, w.b_noised)));
}

Result<void> check_commitment(DevRig& rig, const Job& job) {
  // A and B are generated on the device with seeds 1 and 2 just before read-back, so the
  // commitment covers exactly these matrices.
  zq_gen_ab(rig.miner->handle(), 1, 2);
  auto [a, b] = plain_or_zeros(rig);
  gpu::Key32 root_a{}, root_b{};
  zq_commit(rig.miner->handle(), job.job_key.data(), root_a.data(), root_b.data());
  if (roots_match("[validate] device commitment vs host blake3: A={} Bt={}\n", a, b, root_a, root_b, job.job_key))
    return {};
  return Error("on-device commitment mismatch \xe2\x80\x94 aborting");
}

Result<void> validate_bonly(DevRig& rig, const Job& job) {
  const gpu::Key32 target = job.scaled_target.to_le_bytes();
  // The resident job uses A seed 10, followed by one attempt with B seed 11, as in the loop's
  // first attempt. The incremental roots it leaves are then read with zq_get_hashes.
  zq_prepare_a(rig.miner->handle(), job.job_key.data(), target.data(), 10);
  (void)rig.miner->mine_full_bonly(11);
  auto [a, b] = plain_or_zeros(rig);
  gpu::Key32 root_a{}, root_b{};
  zq_get_hashes(rig.miner->handle(), root_a.data(), root_b.data());
  if (roots_match("[validate] resident incremental hashes vs host blake3: A={} Bt={}\n", a, b, root_a, root_b,
                  job.job_key))
    return {};
  return Error("resident incremental hash mismatch");
}

std::string xored_mismatch_text(const std::vector<int32_t>& gpu, const std::vector<int32_t>& cpu, size_t index,
                                uint64_t n_row_tiles, uint64_t n_col_tiles) {
  // per is the number of tiles in one slice. Example: with 4x4 tiles, index 37 gives s = 37 / 16 =
  // 2, then 37 % 16 = 5 gives ri = 1 and ci = 1.
  const uint64_t per = n_row_tiles * n_col_tiles;
  size_t nonzero = 0;
  std::string first = "[";
  for (size_t j = 0; j < gpu.size(); ++j) {
    if (gpu[j] == 0) continue;
    // Up to 8 nonzero GPU words are listed as (index, value), but every nonzero word is counted.
    if (nonzero < 8) first += fmt::format("{}({}, {})", nonzero ? ", " : "", j, gpu[j]);
    ++nonzero;
  }
  first += "]";
  return fmt::format("VALIDATE_XORED mismatch at s={} ri={} ci={}: gpu={} cpu={} gpu_nonzero_count={} first_nonzero={}",
                     index / per, index % per / n_col_tiles, index % per % n_col_tiles, gpu[index], cpu[index],
                     nonzero, first);
}

Result<void> validate_xored(DevRig& rig, const Job& job) {
  if (!rig.miner) return Error("VALIDATE_XORED requires GPU mode");
  // The library reads the switch at every search: this one stores its words.
  ::setenv("SEPARATE_BOUND", "1", 1);
  // The witness is noised on the host, and the noise must match the device's before the
  // transcripts are worth comparing.
  Witness w = dev_witness(rig, job, true);
  auto [a, b] = rig.miner->gen_noised(w.a_plain.data(), w.b_plain.data(), w.jackpot_key, w.seed_b);
  if (!same(a, w.a_noised) || !same(b, w.b_noised))
    return Error("VALIDATE_XORED: device-noise mismatch before transcript compare");
  (void)rig.miner->mine(w.a_noised.data(), w.b_noised.data(), w.jackpot_key, job.scaled_target.to_le_bytes());
  const Layout& layout = *rig.layout;
  std::vector<int32_t> g = rig.miner->get_xored_with_shape(layout.n_row_tiles);
  std::vector<int32_t> c = xored_cpu(w, layout, rig.k);
  // Only the common prefix of the two transcripts is compared, word by word, and the first
  // difference ends the check.
  const size_t len = std::min(g.size(), c.size());
  for (size_t i = 0; i < len; ++i)
    if (g[i] != c[i]) return Error(xored_mismatch_text(g, c, i, layout.n_row_tiles, layout.n_col_tiles));
  eprintf("[validate] GPU transcript vs CPU transcript: OK ({} words)\n", g.size());
  return {};
}

Result<void> validate_winner(DevRig& rig, const Job& job) {
  if (!rig.miner) return Error("VALIDATE_WINNER requires GPU mode");
  ::unsetenv("SEPARATE_BOUND");
  Witness w = dev_witness(rig, job, true);
  BestTile best = best_cpu_tile_and_bound(w, *rig.layout, rig.k);
  const gpu::Tile cpu{best.tile.row_tile, best.tile.col_tile};
  // The target is the CPU's best hash itself, so the search is asked for that one tile.
  Result<std::optional<gpu::Tile>> found =
      rig.miner->mine(w.a_noised.data(), w.b_noised.data(), w.jackpot_key, best.hash.to_le_bytes());
  // A failed search found no tile.
  std::optional<gpu::Tile> r = found.ok() ? *found : std::nullopt;
  // An empty result never equals the CPU tile, so a failed or empty search reports a mismatch.
  if (r == cpu) {
    eprintf("[validate] GPU fused winner vs CPU best tile: OK ({})\n", debug_tile(cpu));
    return {};
  }
  return Error::fmt("VALIDATE_WINNER mismatch: gpu={} cpu={} bound=0x{}",
                    r ? fmt::format("Some({})", debug_tile(*r)) : "None", debug_tile(cpu), best.hash.to_hex());
}

Result<void> run_dev_checks(DevRig& rig, const Job& job) {
  // The CPU mode has no miner, so this covers the device_noise, full and resident modes.
  if (rig.miner && rig.mode != DevMode::host_noise)
    if (auto r = check_device_noise(rig, job); !r.ok()) return r;
  if (device_generated(rig.mode))
    if (auto r = check_commitment(rig, job); !r.ok()) return r;
  if (rig.miner && env_set("VALIDATE_BONLY"))
    if (auto r = validate_bonly(rig, job); !r.ok()) return r;
  if (env_set("VALIDATE_XORED"))
    if (auto r = validate_xored(rig, job); !r.ok()) return r;
  if (env_set("VALIDATE_WINNER"))
    if (auto r = validate_winner(rig, job); !r.ok()) return r;
  return {};
}

}  // namespace norvel
