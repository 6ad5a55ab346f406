// The timed attempts: a whole attempt and a resident attempt with every stage
// serialised on stream 0 between timing events, so that each interval holds
// exactly one stage.
#pragma once

#include <cstdint>

#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "gemm/launch_search.cuh"
#include "kernels/commit.cuh"
#include "kernels/derive_seeds.cuh"
#include "kernels/gen_ab.cuh"
#include "kernels/noise.cuh"
#include "kernels/rewrite_b.cuh"
#include "launch/variant.hpp"
#include "pipelines/mining_pipelines.cuh"

namespace norvel::kernel::NORVEL_VARIANT_NS {

inline constexpr int kFullProfileStages = 8;
inline constexpr int kBonlyProfileStages = 12;

// Timing events created, then destroyed, by one profile call.
template <int N>
struct TimingEvents {
  dev::Event e[N] = {};
  TimingEvents() {
    for (dev::Event& ev : e) dev::event_create(&ev, true);
  }
  ~TimingEvents() {
    for (dev::Event ev : e) {
      if (ev != nullptr) dev::event_destroy(ev);
    }
  }
  TimingEvents(const TimingEvents&) = delete;
  TimingEvents& operator=(const TimingEvents&) = delete;

  // An interval whose events did not complete keeps the caller's value.
  void elapsed(float* out, int from, int to) const { dev::event_elapsed_ms(out, e[from], e[to]); }
};

// The read-back split around the last event.
template <int N>
std::int32_t read_back_hit_timed(ZqCtx* c, const TimingEvents<N>& ev, int last) {
  dev::Stream s = c->streams[0];
  *c->hit_host = -1;
  dev::memcpy_async(c->hit_host, c->hit_slot, sizeof(std::int32_t), dev::CopyKind::device_to_host, s);
  dev::event_record(ev.e[last], s);
  dev::stream_synchronize(s);
  return *c->hit_host;
}

// zq_mine_full's attempt without the fork: upload, generation, commitments,
// derivation, serial noise, search, read-back.
inline std::int32_t mine_full_profile(ZqCtx* c, std::uint8_t const* job_key, std::uint64_t seed_a,
                                      std::uint64_t seed_b, std::uint8_t const* target, float* out) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  TimingEvents<kFullProfileStages> ev;
  dev::event_record(ev.e[0], s);
  upload(c->job_key, job_key, 32, s);
  upload(c->target, target, 32, s);
  dev::event_record(ev.e[1], s);
  launch_gen_ab(c->a_plain, c->bytes_a(), seed_a, s);
  launch_gen_ab(c->b_plain, c->bytes_b(), seed_b, s);
  dev::event_record(ev.e[2], s);
  launch_commit(c->a_plain, std::uint64_t(c->M), std::uint64_t(c->K), c->job_key, c->cv_a, c->cv_a_tmp, c->root_a, s);
  launch_commit(c->b_plain, std::uint64_t(c->N), std::uint64_t(c->K), c->job_key, c->cv_b, c->cv_b_tmp, c->root_b, s);
  dev::event_record(ev.e[3], s);
  launch_derive_seeds(c->job_key, c->root_a, c->root_b, c->seed_b, c->jackpot_key, s);
  dev::memcpy_async(c->search_key, c->jackpot_key, 32, dev::CopyKind::device_to_device, s);
  dev::event_record(ev.e[4], s);
  launch_noise(c, s);
  dev::event_record(ev.e[5], s);
  search::launch_search_with_key(c, s, c->search_key, true);
  dev::event_record(ev.e[6], s);
  const std::int32_t hit = read_back_hit_timed(c, ev, 7);
  for (int i = 0; i < 7; ++i) ev.elapsed(&out[i], i, i + 1);
  ev.elapsed(&out[7], 0, 7);
  return hit;
}

// zq_mine_full_bonly's attempt with A's three noise steps, then B's, each
// timed alone.
inline std::int32_t mine_full_bonly_profile(ZqCtx* c, std::uint64_t nonce, float* out) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  TimingEvents<kBonlyProfileStages - 1> ev;
  dev::event_record(ev.e[0], s);
  launch_rewrite_b(c->b_plain, c->bytes_b(), nonce, c->job_key, c->prefix_b, c->tree_b, c->root_b, c->hit_slot, s);
  dev::event_record(ev.e[1], s);
  launch_derive_seeds(c->job_key, c->root_a, c->root_b, c->seed_b, c->jackpot_key, s);
  dev::event_record(ev.e[2], s);
  launch_gen_uniform(c->factor_a, c->M, c->label_a, c->jackpot_key, s);
  dev::event_record(ev.e[3], s);
  launch_gen_perm(c->pairs_a, c->K, c->label_a, c->jackpot_key, s);
  dev::event_record(ev.e[4], s);
  launch_fuse_noise(c->a_plain, c->a_noised, c->factor_a, c->pairs_a, c->M, c->K, s);
  dev::event_record(ev.e[5], s);
  launch_gen_uniform(c->factor_b, c->N, c->label_b, c->seed_b, s);
  dev::event_record(ev.e[6], s);
  launch_gen_perm(c->pairs_b, c->K, c->label_b, c->seed_b, s);
  dev::event_record(ev.e[7], s);
  launch_fuse_noise(c->b_plain, c->b_noised, c->factor_b, c->pairs_b, c->N, c->K, s);
  dev::event_record(ev.e[8], s);
  search::launch_search_with_key(c, s, c->jackpot_key, false);
  dev::event_record(ev.e[9], s);
  const std::int32_t hit = read_back_hit_timed(c, ev, 10);
  for (int i = 0; i < 8; ++i) ev.elapsed(&out[i], i, i + 1);
  ev.elapsed(&out[8], 2, 8);
  ev.elapsed(&out[9], 8, 9);
  ev.elapsed(&out[10], 9, 10);
  ev.elapsed(&out[11], 0, 10);
  return hit;
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
