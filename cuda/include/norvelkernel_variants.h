/* The per-variant exports of libnorvelkernel: each operation of
 * norvelkernel.h as zq_<operation>_<variant> taking the variant's ZqCtx in
 * place of the handle, and the device routine blake3_compress_<variant>. */
#ifndef NORVELKERNEL_VARIANTS_H
#define NORVELKERNEL_VARIANTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZqCtx ZqCtx;

#define NORVEL_DECLARE_VARIANT_API(S)                                                                          \
  ZqCtx* zq_init##S(int32_t device, int32_t M, int32_t N, int32_t K, int32_t n_row_tiles, int32_t n_col_tiles, \
                    const int32_t* ro2ri, const int32_t* co2ci);                                               \
  void zq_free##S(ZqCtx* ctx);                                                                                 \
  int32_t zq_set_job##S(ZqCtx* ctx, const uint8_t* job_key, const uint8_t* target);                            \
  int32_t zq_get_plain##S(ZqCtx* ctx, int8_t* out_a, int8_t* out_b);                                           \
  int32_t zq_get_hashes##S(ZqCtx* ctx, uint8_t* root_a, uint8_t* root_b);                                      \
  int32_t zq_get_xored##S(ZqCtx* ctx, uint32_t* out);                                                          \
  int32_t zq_gen_ab##S(ZqCtx* ctx, uint64_t seed_a, uint64_t seed_b);                                          \
  int32_t zq_commit##S(ZqCtx* ctx, const uint8_t* job_key, uint8_t* root_a, uint8_t* root_b);                  \
  int32_t zq_prepare_a##S(ZqCtx* ctx, const uint8_t* job_key, const uint8_t* target, uint64_t seed);                   \
  int32_t zq_run##S(ZqCtx* ctx);                                                                               \
  void zq_run_async##S(ZqCtx* ctx);                                                                            \
  int32_t zq_mine##S(ZqCtx* ctx, const int8_t* a_noised, const int8_t* b_noised, const uint8_t* search_key,    \
                     const uint8_t* target);                                                                   \
  int32_t zq_mine_gen##S(ZqCtx* ctx, const int8_t* a_plain, const int8_t* b_plain, const uint8_t* jackpot_key, \
                         const uint8_t* seed_b, const uint8_t* search_key, const uint8_t* target);             \
  int32_t zq_gen_noised##S(ZqCtx* ctx, const int8_t* a_plain, const int8_t* b_plain, const uint8_t* jackpot_key,\
                           const uint8_t* seed_b, int8_t* a_noised, int8_t* b_noised);                         \
  int32_t zq_mine_full##S(ZqCtx* ctx, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b,                \
                          const uint8_t* target);                                                              \
  int32_t zq_mine_full_loaded##S(ZqCtx* ctx, uint64_t seed_a, uint64_t seed_b);                                \
  int32_t zq_mine_full_bonly##S(ZqCtx* ctx, uint64_t nonce);                                                  \
  int32_t zq_mine_full_profile##S(ZqCtx* ctx, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b,        \
                                  const uint8_t* target, float* out);                                          \
  int32_t zq_mine_full_bonly_profile##S(ZqCtx* ctx, uint64_t nonce, float* out);                               \
  int32_t zq_bench_bonly_batch##S(ZqCtx* ctx, int32_t count, float* out);                                      \
  int32_t zq_bench_bonly_pipeline##S(ZqCtx* ctx, int32_t count, float* out);

NORVEL_DECLARE_VARIANT_API(_sm89)
NORVEL_DECLARE_VARIANT_API(_sm120a)
NORVEL_DECLARE_VARIANT_API(_h100tma)
NORVEL_DECLARE_VARIANT_API(_fallback)

#ifdef __cplusplus
}
#endif

#endif
