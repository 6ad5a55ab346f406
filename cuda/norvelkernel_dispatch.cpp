// The dispatch unit: variant choice at zq_init, then every call forwarded to
// the chosen variant's export.
#include <cstdlib>

#include "include/norvelkernel.h"
#include "include/norvelkernel_variants.h"
#include "variant_choice.hpp"

#define NORVEL_EXPORT extern "C" __attribute__((visibility("default")))

struct ZqHandle {
  int32_t variant;
  ZqCtx* ctx;
};

// Forwards op to the handle's variant; an unknown variant value goes to the
// fallback.
#define NORVEL_DISPATCH(op, ...)                                 \
  switch (h->variant) {                                          \
    case norvel::kernel::kSm89: return op##_sm89(__VA_ARGS__);   \
    case norvel::kernel::kSm120a: return op##_sm120a(__VA_ARGS__); \
    case norvel::kernel::kH100Tma: return op##_h100tma(__VA_ARGS__); \
    default: return op##_fallback(__VA_ARGS__);                  \
  }

namespace {

ZqCtx* init_variant(int32_t v, int32_t device, int32_t M, int32_t N, int32_t K, int32_t nrt, int32_t nct,
                    const int32_t* ro2ri, const int32_t* co2ci) {
  const ZqHandle dummy{v, nullptr};
  const ZqHandle* h = &dummy;
  NORVEL_DISPATCH(zq_init, device, M, N, K, nrt, nct, ro2ri, co2ci)
}

void free_variant(const ZqHandle* h) { NORVEL_DISPATCH(zq_free, h->ctx) }

}  // namespace

NORVEL_EXPORT ZqHandle* zq_init(int32_t device, int32_t M, int32_t N, int32_t K, int32_t n_row_tiles,
                                int32_t n_col_tiles, const int32_t* ro2ri, const int32_t* co2ci) {
  try {
    const int32_t v = norvel::kernel::choose_variant(device);
    ZqCtx* ctx = init_variant(v, device, M, N, K, n_row_tiles, n_col_tiles, ro2ri, co2ci);
    if (ctx == nullptr) return nullptr;
    auto* h = static_cast<ZqHandle*>(std::calloc(1, sizeof(ZqHandle)));
    if (h == nullptr) {
      const ZqHandle owner{v, ctx};
      free_variant(&owner);
      return nullptr;
    }
    h->variant = v;
    h->ctx = ctx;
    return h;
  } catch (...) {
    return nullptr;
  }
}

NORVEL_EXPORT void zq_free(ZqHandle* h) {
  if (h == nullptr) return;
  free_variant(h);
  std::free(h);
}

NORVEL_EXPORT int32_t zq_set_job(ZqHandle* h, const uint8_t* job_key, const uint8_t* target) {
  NORVEL_DISPATCH(zq_set_job, h->ctx, job_key, target)
}

NORVEL_EXPORT int32_t zq_get_plain(ZqHandle* h, int8_t* out_a, int8_t* out_b) {
  NORVEL_DISPATCH(zq_get_plain, h->ctx, out_a, out_b)
}

NORVEL_EXPORT int32_t zq_get_hashes(ZqHandle* h, uint8_t* root_a, uint8_t* root_b) {
  NORVEL_DISPATCH(zq_get_hashes, h->ctx, root_a, root_b)
}

NORVEL_EXPORT int32_t zq_get_xored(ZqHandle* h, uint32_t* out) { NORVEL_DISPATCH(zq_get_xored, h->ctx, out) }

NORVEL_EXPORT int32_t zq_gen_ab(ZqHandle* h, uint64_t seed_a, uint64_t seed_b) {
  NORVEL_DISPATCH(zq_gen_ab, h->ctx, seed_a, seed_b)
}

NORVEL_EXPORT int32_t zq_commit(ZqHandle* h, const uint8_t* job_key, uint8_t* root_a, uint8_t* root_b) {
  NORVEL_DISPATCH(zq_commit, h->ctx, job_key, root_a, root_b)
}

NORVEL_EXPORT int32_t zq_prepare_a(ZqHandle* h, const uint8_t* job_key, const uint8_t* target, uint64_t seed) {
  NORVEL_DISPATCH(zq_prepare_a, h->ctx, job_key, target, seed)
}

NORVEL_EXPORT int32_t zq_run(ZqHandle* h) { NORVEL_DISPATCH(zq_run, h->ctx) }

NORVEL_EXPORT void zq_run_async(ZqHandle* h) { NORVEL_DISPATCH(zq_run_async, h->ctx) }

NORVEL_EXPORT int32_t zq_mine(ZqHandle* h, const int8_t* a_noised, const int8_t* b_noised, const uint8_t* search_key,
                              const uint8_t* target) {
  NORVEL_DISPATCH(zq_mine, h->ctx, a_noised, b_noised, search_key, target)
}

NORVEL_EXPORT int32_t zq_mine_gen(ZqHandle* h, const int8_t* a_plain, const int8_t* b_plain, const uint8_t* jackpot_key,
                                  const uint8_t* seed_b, const uint8_t* search_key, const uint8_t* target) {
  NORVEL_DISPATCH(zq_mine_gen, h->ctx, a_plain, b_plain, jackpot_key, seed_b, search_key, target)
}

NORVEL_EXPORT int32_t zq_gen_noised(ZqHandle* h, const int8_t* a_plain, const int8_t* b_plain,
                                    const uint8_t* jackpot_key, const uint8_t* seed_b, int8_t* a_noised,
                                    int8_t* b_noised) {
  NORVEL_DISPATCH(zq_gen_noised, h->ctx, a_plain, b_plain, jackpot_key, seed_b, a_noised, b_noised)
}

NORVEL_EXPORT int32_t zq_mine_full(ZqHandle* h, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b,
                                   const uint8_t* target) {
  NORVEL_DISPATCH(zq_mine_full, h->ctx, job_key, seed_a, seed_b, target)
}

NORVEL_EXPORT int32_t zq_mine_full_loaded(ZqHandle* h, uint64_t seed_a, uint64_t seed_b) {
  NORVEL_DISPATCH(zq_mine_full_loaded, h->ctx, seed_a, seed_b)
}

NORVEL_EXPORT int32_t zq_mine_full_bonly(ZqHandle* h, uint64_t nonce) {
  NORVEL_DISPATCH(zq_mine_full_bonly, h->ctx, nonce)
}

NORVEL_EXPORT int32_t zq_mine_full_profile(ZqHandle* h, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b,
                                           const uint8_t* target, float* out) {
  NORVEL_DISPATCH(zq_mine_full_profile, h->ctx, job_key, seed_a, seed_b, target, out)
}

NORVEL_EXPORT int32_t zq_mine_full_bonly_profile(ZqHandle* h, uint64_t nonce, float* out) {
  NORVEL_DISPATCH(zq_mine_full_bonly_profile, h->ctx, nonce, out)
}

NORVEL_EXPORT int32_t zq_bench_bonly_batch(ZqHandle* h, int32_t count, float* out) {
  NORVEL_DISPATCH(zq_bench_bonly_batch, h->ctx, count, out)
}

NORVEL_EXPORT int32_t zq_bench_bonly_pipeline(ZqHandle* h, int32_t count, float* out) {
  NORVEL_DISPATCH(zq_bench_bonly_pipeline, h->ctx, count, out)
}
