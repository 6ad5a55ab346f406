/* libnorvelkernel: the exported interface.
 *
 * Only integers, pointers to host byte buffers and the opaque ZqHandle cross
 * this boundary. Keys, targets and roots are 32-byte buffers of 8
 * little-endian u32 words; matrices are int8, A as M rows of K, B as N rows
 * of K. Error results are CUDA runtime error codes (0 is success) of the call's
 * first failure.
 *
 * Linking a program: link the CMake target `norvelkernel` (which brings the
 * shared `norvel_emu`, the emulated device shared with the library); for the
 * program's own device queries use the device layer (target `norvel_device`,
 * header "device/device.hpp") so that they follow NORVEL_EMULATED_GPUS too.
 */
#ifndef NORVELKERNEL_H
#define NORVELKERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZqHandle ZqHandle;

/* Chooses the variant for the device, builds the context; null on failure. */
ZqHandle* zq_init(int32_t device, int32_t M, int32_t N, int32_t K, int32_t n_row_tiles, int32_t n_col_tiles,
                  const int32_t* ro2ri, const int32_t* co2ci);
/* Releases the context, then the handle; null does nothing. */
void zq_free(ZqHandle* h);

int32_t zq_set_job(ZqHandle* h, const uint8_t* job_key, const uint8_t* target);
int32_t zq_get_plain(ZqHandle* h, int8_t* out_a, int8_t* out_b);
int32_t zq_get_hashes(ZqHandle* h, uint8_t* root_a, uint8_t* root_b);
int32_t zq_get_xored(ZqHandle* h, uint32_t* out);

int32_t zq_gen_ab(ZqHandle* h, uint64_t seed_a, uint64_t seed_b);
int32_t zq_commit(ZqHandle* h, const uint8_t* job_key, uint8_t* root_a, uint8_t* root_b);
int32_t zq_prepare_a(ZqHandle* h, const uint8_t* job_key, const uint8_t* target, uint64_t seed);

/* Mining: each returns the hit index (row tile x n_col_tiles + column tile),
 * -1 when no tile won, or -2 when a launch, copy or wait of the call failed
 * (the device then needs its job prepared again; a sticky fault keeps
 * failing every call). */
int32_t zq_run(ZqHandle* h);
void zq_run_async(ZqHandle* h);
int32_t zq_mine(ZqHandle* h, const int8_t* a_noised, const int8_t* b_noised, const uint8_t* search_key,
                const uint8_t* target);
int32_t zq_mine_gen(ZqHandle* h, const int8_t* a_plain, const int8_t* b_plain, const uint8_t* jackpot_key,
                    const uint8_t* seed_b, const uint8_t* search_key, const uint8_t* target);
/* Adds the noise on the device and returns the noised matrices; an error code. */
int32_t zq_gen_noised(ZqHandle* h, const int8_t* a_plain, const int8_t* b_plain, const uint8_t* jackpot_key,
                      const uint8_t* seed_b, int8_t* a_noised, int8_t* b_noised);
int32_t zq_mine_full(ZqHandle* h, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b, const uint8_t* target);
int32_t zq_mine_full_loaded(ZqHandle* h, uint64_t seed_a, uint64_t seed_b);
int32_t zq_mine_full_bonly(ZqHandle* h, uint64_t nonce);

/* Timed attempts: the hit index, and the stage times in milliseconds in out
 * (eight for the full attempt, twelve for the resident one); a stage whose
 * timing failed keeps the value the caller put there. */
int32_t zq_mine_full_profile(ZqHandle* h, const uint8_t* job_key, uint64_t seed_a, uint64_t seed_b,
                             const uint8_t* target, float* out);
int32_t zq_mine_full_bonly_profile(ZqHandle* h, uint64_t nonce, float* out);

/* count resident attempts with nonces 11, 13, ...: the number of hits, and
 * the device time in milliseconds in *out (0 when count <= 0 or when the
 * call's buffers cannot be allocated). The batch runs them one after the
 * other; the pipeline prepares the next attempts in a second set of buffers
 * while the current one is multiplied, and advances the resident B by its
 * even attempts only. */
int32_t zq_bench_bonly_batch(ZqHandle* h, int32_t count, float* out);
int32_t zq_bench_bonly_pipeline(ZqHandle* h, int32_t count, float* out);

#ifdef __cplusplus
}
#endif

#endif
