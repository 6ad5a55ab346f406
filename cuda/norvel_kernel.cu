// The kernel library's device source unit, compiled once per GPU variant
// (NORVEL_VARIANT_SUFFIX): its kernels, launchers and the variant's exports.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/blake3_compress.hpp"
#include "context/context_lifecycle.cuh"
#include "context/matrix_ops.cuh"
#include "context/transfers.cuh"
#include "kernels/derive_seeds.cuh"
#include "kernels/noise.cuh"
#include "kernels/rewrite_b.cuh"
#include "launch/variant.hpp"
#include "pipelines/mining_pipelines.cuh"
#include "pipelines/resident_benchmarks.cuh"
#include "pipelines/stage_profiles.cuh"

#define NORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace v = norvel::kernel::NORVEL_VARIANT_NS;

// No C++ exception crosses the exported boundary.
constexpr int32_t kUnknownError = 999;

template <typename F>
int32_t guarded(F&& f) {
  try {
    return static_cast<int32_t>(f());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "libnorvelkernel: %s\n", e.what());
    return kUnknownError;
  } catch (...) {
    return kUnknownError;
  }
}

}  // namespace

NORVEL_EXPORT ZqCtx* NORVEL_VARIANT(zq_init)(int32_t device, int32_t M, int32_t N, int32_t K, int32_t n_row_tiles,
                                             int32_t n_col_tiles, const int32_t* ro2ri, const int32_t* co2ci) {
  try {
    return v::create_context(device, M, N, K, n_row_tiles, n_col_tiles, ro2ri, co2ci);
  } catch (...) {
    return nullptr;
  }
}

NORVEL_EXPORT void NORVEL_VARIANT(zq_free)(ZqCtx* ctx) {
  if (ctx == nullptr) return;
  try {
    v::release_context(ctx);
  } catch (...) {
  }
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_set_job)(ZqCtx* ctx, const uint8_t* job_key, const uint8_t* target) {
  return guarded([&] { return v::set_job(ctx, job_key, target); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_get_plain)(ZqCtx* ctx, int8_t* out_a, int8_t* out_b) {
  return guarded([&] { return v::get_plain(ctx, out_a, out_b); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_get_hashes)(ZqCtx* ctx, uint8_t* root_a, uint8_t* root_b) {
  return guarded([&] { return v::get_hashes(ctx, root_a, root_b); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_get_xored)(ZqCtx* ctx, uint32_t* out) {
  return guarded([&] { return v::get_xored(ctx, out); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_gen_ab)(ZqCtx* ctx, uint64_t seed_a, uint64_t seed_b) {
  return guarded([&] { return v::gen_ab(ctx, seed_a, seed_b); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_commit)(ZqCtx* ctx, const uint8_t* job_key, uint8_t* root_a,
                                                uint8_t* root_b) {
  return guarded([&] { return v::commit(ctx, job_key, root_a, root_b); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_prepare_a)(ZqCtx* ctx, const uint8_t* job_key, const uint8_t* target,
                                                   uint64_t seed) {
  return guarded([&] { return v::prepare_a(ctx, job_key, target, seed); });
}

namespace {

// A mining entry point that meets an exception reports a failed call.
template <typename F>
int32_t guarded_hit(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "libnorvelkernel: %s\n", e.what());
    return v::kAttemptFailed;
  } catch (...) {
    return v::kAttemptFailed;
  }
}

}  // namespace

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_run)(ZqCtx* ctx) {
  return guarded_hit([&] { return v::run(ctx); });
}

NORVEL_EXPORT void NORVEL_VARIANT(zq_run_async)(ZqCtx* ctx) {
  guarded_hit([&] {
    v::run_async(ctx);
    return 0;
  });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine)(ZqCtx* ctx, const int8_t* a_noised, const int8_t* b_noised,
                                              const uint8_t* search_key, const uint8_t* target) {
  return guarded_hit([&] { return v::mine(ctx, a_noised, b_noised, search_key, target); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_gen)(ZqCtx* ctx, const int8_t* a_plain, const int8_t* b_plain,
                                                  const uint8_t* jackpot_key, const uint8_t* seed_b,
                                                  const uint8_t* search_key, const uint8_t* target) {
  return guarded_hit([&] { return v::mine_gen(ctx, a_plain, b_plain, jackpot_key, seed_b, search_key, target); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_gen_noised)(ZqCtx* ctx, const int8_t* a_plain, const int8_t* b_plain,
                                                    const uint8_t* jackpot_key, const uint8_t* seed_b,
                                                    int8_t* a_noised, int8_t* b_noised) {
  return guarded([&] { return v::gen_noised(ctx, a_plain, b_plain, jackpot_key, seed_b, a_noised, b_noised); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_full)(ZqCtx* ctx, const uint8_t* job_key, uint64_t seed_a,
                                                   uint64_t seed_b, const uint8_t* target) {
  return guarded_hit([&] { return v::mine_full(ctx, job_key, seed_a, seed_b, target); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_full_loaded)(ZqCtx* ctx, uint64_t seed_a, uint64_t seed_b) {
  return guarded_hit([&] { return v::mine_full_loaded(ctx, seed_a, seed_b); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_full_bonly)(ZqCtx* ctx, uint64_t nonce) {
  return guarded_hit([&] { return v::mine_full_bonly(ctx, nonce); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_full_profile)(ZqCtx* ctx, const uint8_t* job_key, uint64_t seed_a,
                                                           uint64_t seed_b, const uint8_t* target, float* out) {
  return guarded_hit([&] { return v::mine_full_profile(ctx, job_key, seed_a, seed_b, target, out); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_mine_full_bonly_profile)(ZqCtx* ctx, uint64_t nonce, float* out) {
  return guarded_hit([&] { return v::mine_full_bonly_profile(ctx, nonce, out); });
}

namespace {

// A benchmark that meets an exception reports no hits.
template <typename F>
int32_t guarded_count(F&& f) {
  const int32_t hits = guarded_hit(std::forward<F>(f));
  return hits < 0 ? 0 : hits;
}

}  // namespace

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_bench_bonly_batch)(ZqCtx* ctx, int32_t count, float* out) {
  return guarded_count([&] { return v::bench_bonly_batch(ctx, count, out); });
}

NORVEL_EXPORT int32_t NORVEL_VARIANT(zq_bench_bonly_pipeline)(ZqCtx* ctx, int32_t count, float* out) {
  return guarded_count([&] { return v::bench_bonly_pipeline(ctx, count, out); });
}

// One BLAKE3 compression for device code; there is no host use of it.
NORVEL_EXPORT __host__ __device__ void NORVEL_VARIANT(blake3_compress)(const uint32_t cv[8], const uint32_t block[16],
                                                                       uint64_t counter, uint32_t block_len,
                                                                       uint32_t flags, uint32_t out[16]) {
#if defined(__CUDA_ARCH__)
  norvel::kc::blake3_compress(cv, block, counter, block_len, flags, out);
#else
  (void)cv, (void)block, (void)counter, (void)block_len, (void)flags, (void)out;
  std::fprintf(stderr, "blake3_compress is a device routine\n");
  std::exit(1);
#endif
}
