// The mining entry points: each queues a whole attempt (uploads, generation
// and commitment, seed derivation, noise, search) on the context's streams
// and reads the 4-byte hit index back through pinned memory.
#pragma once

#include <cstdint>
#include <cstdio>

#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "gemm/launch_search.cuh"
#include "kernels/commit.cuh"
#include "kernels/derive_seeds.cuh"
#include "kernels/gen_ab.cuh"
#include "kernels/noise.cuh"
#include "kernels/rewrite_b.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

namespace search = norvel::gemm::NORVEL_VARIANT_NS;

inline constexpr int kRunQueuedLine = 2994;
inline constexpr int kRunWaitLine = 2996;

// The result of a mining call in which a launch, copy or wait failed; -1
// stays "no hit", so a caller testing >= 0 for a hit is unaffected.
inline constexpr std::int32_t kAttemptFailed = -2;

inline void report_cuda(int line, dev::Status status) {
  std::fprintf(stderr, "CUDA %s:%d %s\n", "cuda/norvel_kernel", line, dev::error_string(status));
}

// The host word is -1 before the copy is queued, so a copy that cannot run
// reads as no hit.
inline std::int32_t read_back_hit(ZqCtx* c, dev::Status* wait) {
  dev::Stream s = c->streams[0];
  *c->hit_host = -1;
  dev::memcpy_async(c->hit_host, c->hit_slot, sizeof(std::int32_t), dev::CopyKind::device_to_host, s);
  *wait = dev::stream_synchronize(s);
  return *c->hit_host;
}

// Makes the device current and clears the thread's pending error, so that
// only the failures of this call count.
inline void begin_attempt(ZqCtx* c) {
  dev::set_device(c->device);
  (void)dev::get_last_error();
}

// The hit word, or kAttemptFailed when anything of the call since
// begin_attempt failed, the read-back's own wait included.
inline std::int32_t attempt_result(ZqCtx* c) {
  dev::Status wait = dev::status::success;
  std::int32_t const hit = read_back_hit(c, &wait);
  bool const failed = wait != dev::status::success || dev::get_last_error() != dev::status::success;
  return failed ? kAttemptFailed : hit;
}

inline void upload(void* dst, void const* src, std::uint64_t bytes, dev::Stream s) {
  dev::memcpy_async(dst, src, bytes, dev::CopyKind::host_to_device, s);
}

inline void queue_run_search(ZqCtx* c) { search::launch_search_with_key(c, c->streams[0], c->search_key, true); }

// The search of zq_run after whatever the caller queued since begin_attempt:
// an error pending once it is queued and a failed wait are printed.
inline std::int32_t run_search(ZqCtx* c) {
  queue_run_search(c);
  dev::Status const queued = dev::peek_last_error();
  if (queued != dev::status::success) report_cuda(kRunQueuedLine, queued);
  dev::Status wait = dev::status::success;
  std::int32_t const hit = read_back_hit(c, &wait);
  if (wait != dev::status::success) report_cuda(kRunWaitLine, wait);
  bool const failed = queued != dev::status::success || wait != dev::status::success ||
                      dev::get_last_error() != dev::status::success;
  return failed ? kAttemptFailed : hit;
}

// Reports only what this call raised, not an error an earlier call left
// pending on this thread (a failed context creation, say).
inline std::int32_t run(ZqCtx* c) {
  begin_attempt(c);
  return run_search(c);
}

inline void run_async(ZqCtx* c) {
  dev::set_device(c->device);
  queue_run_search(c);
}

inline std::int32_t mine(ZqCtx* c, std::int8_t const* a_noised, std::int8_t const* b_noised,
                         std::uint8_t const* search_key, std::uint8_t const* target) {
  begin_attempt(c);
  dev::memcpy_sync(c->a_noised, a_noised, c->bytes_a(), dev::CopyKind::host_to_device);
  dev::memcpy_sync(c->b_noised, b_noised, c->bytes_b(), dev::CopyKind::host_to_device);
  dev::memcpy_sync(c->search_key, search_key, 32, dev::CopyKind::host_to_device);
  dev::memcpy_sync(c->target, target, 32, dev::CopyKind::host_to_device);
  return run_search(c);
}

// Plain matrices and the two noise keys (Y keys A's noise, X B's).
inline void upload_plain(ZqCtx* c, std::int8_t const* a_plain, std::int8_t const* b_plain, std::uint8_t const* y,
                         std::uint8_t const* x) {
  dev::Stream s = c->streams[0];
  upload(c->a_plain, a_plain, c->bytes_a(), s);
  upload(c->b_plain, b_plain, c->bytes_b(), s);
  upload(c->jackpot_key, y, 32, s);
  upload(c->seed_b, x, 32, s);
}

inline std::int32_t mine_gen(ZqCtx* c, std::int8_t const* a_plain, std::int8_t const* b_plain, std::uint8_t const* y,
                             std::uint8_t const* x, std::uint8_t const* search_key, std::uint8_t const* target) {
  begin_attempt(c);
  dev::Stream s = c->streams[0];
  upload_plain(c, a_plain, b_plain, y, x);
  upload(c->search_key, search_key, 32, s);
  upload(c->target, target, 32, s);
  launch_noise_parallel(c, s);
  return run_search(c);
}

inline dev::Status gen_noised(ZqCtx* c, std::int8_t const* a_plain, std::int8_t const* b_plain, std::uint8_t const* y,
                              std::uint8_t const* x, std::int8_t* a_out, std::int8_t* b_out) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  upload_plain(c, a_plain, b_plain, y, x);
  launch_noise(c, s);
  dev::memcpy_async(a_out, c->a_noised, c->bytes_a(), dev::CopyKind::device_to_host, s);
  dev::memcpy_async(b_out, c->b_noised, c->bytes_b(), dev::CopyKind::device_to_host, s);
  return dev::stream_synchronize(s);
}

// Generation and commitment of A on stream 1 and of B on stream 2, joined
// back into stream 0, then the derived keys, the noise and the search.
inline std::int32_t mine_full_from_resident_job(ZqCtx* c, std::uint64_t seed_a, std::uint64_t seed_b, bool fork,
                                                bool parallel_noise) {
  dev::Stream s0 = c->streams[0], s1 = c->streams[1], s2 = c->streams[2];
  if (fork) {
    dev::event_record(c->events[0], s0);
    dev::stream_wait_event(s1, c->events[0]);
    dev::stream_wait_event(s2, c->events[0]);
  }
  launch_gen_ab(c->a_plain, c->bytes_a(), seed_a, s1);
  launch_commit(c->a_plain, std::uint64_t(c->M), std::uint64_t(c->K), c->job_key, c->cv_a, c->cv_a_tmp, c->root_a, s1);
  launch_gen_ab(c->b_plain, c->bytes_b(), seed_b, s2);
  launch_commit(c->b_plain, std::uint64_t(c->N), std::uint64_t(c->K), c->job_key, c->cv_b, c->cv_b_tmp, c->root_b, s2);
  dev::event_record(c->events[1], s1);
  dev::event_record(c->events[2], s2);
  dev::stream_wait_event(s0, c->events[1]);
  dev::stream_wait_event(s0, c->events[2]);
  launch_derive_seeds(c->job_key, c->root_a, c->root_b, c->seed_b, c->jackpot_key, s0);
  dev::memcpy_async(c->search_key, c->jackpot_key, 32, dev::CopyKind::device_to_device, s0);
  if (parallel_noise) {
    launch_noise_parallel(c, s0);
  } else {
    launch_noise(c, s0);
  }
  search::launch_search_with_key(c, s0, c->search_key, true);
  return attempt_result(c);
}

inline std::int32_t mine_full(ZqCtx* c, std::uint8_t const* job_key, std::uint64_t seed_a, std::uint64_t seed_b,
                              std::uint8_t const* target) {
  begin_attempt(c);
  upload(c->job_key, job_key, 32, c->streams[0]);
  upload(c->target, target, 32, c->streams[0]);
  return mine_full_from_resident_job(c, seed_a, seed_b, true, true);
}

inline std::int32_t mine_full_loaded(ZqCtx* c, std::uint64_t seed_a, std::uint64_t seed_b) {
  begin_attempt(c);
  return mine_full_from_resident_job(c, seed_a, seed_b, false, false);
}

// One resident attempt: the rewrite kernel resets the hit slot ahead of
// everything else of the attempt, so the search runs without its own reset.
inline std::int32_t mine_full_bonly(ZqCtx* c, std::uint64_t nonce) {
  begin_attempt(c);
  dev::Stream s = c->streams[0];
  launch_rewrite_b(c->b_plain, c->bytes_b(), nonce, c->job_key, c->prefix_b, c->tree_b, c->root_b, c->hit_slot, s);
  launch_derive_seeds(c->job_key, c->root_a, c->root_b, c->seed_b, c->jackpot_key, s);
  launch_noise_parallel(c, s);
  search::launch_search_with_key(c, s, c->jackpot_key, false);
  return attempt_result(c);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
