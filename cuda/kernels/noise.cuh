// Device noise: factor rows, index pairs, the three fusion kernels and the
// launchers of both sides' noise, on one stream or on streams 1 and 2.
#pragma once

#include <cstring>

#include "common/matrix_gen.hpp"
#include "common/noise_blocks.hpp"
#include "context/zq_ctx.hpp"
#include "host/switches.hpp"
#include "launch/kernel_launch.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

constexpr int kFuseK = 2048;  // the K of the 8-column fusion kernels

NORVEL_HD void gen_uniform_thread(const ThreadPos& t, int8_t* factors, int32_t rows, const uint32_t* label,
                                  const uint32_t* key) {
  const uint64_t i = t.global_x();
  if (i >= 4ull * static_cast<uint64_t>(rows)) return;
  kc::factor_block(factors, label, key, i);
}

NORVEL_HD void gen_perm_thread(const ThreadPos& t, uint16_t* pairs, int32_t k, int32_t m, const uint32_t* label,
                               const uint32_t* key) {
  const uint32_t g = static_cast<uint32_t>(t.block.x * t.block_dim.x + t.thread.x);
  if (g >= (static_cast<uint32_t>(k) + 7) / 8) return;
  kc::pair_block(pairs, k, m, label, key, g);
}

NORVEL_HD void fuse_thread(const ThreadPos& t, const int8_t* src, int8_t* dst, const int8_t* factors,
                           const uint16_t* pairs, int32_t rows, int32_t k) {
  const uint64_t i = t.global_x();
  if (i >= static_cast<uint64_t>(rows) * static_cast<uint64_t>(k)) return;
  const uint64_t r = i / static_cast<uint64_t>(k);
  const uint64_t col = i % static_cast<uint64_t>(k);
  dst[i] = kc::fuse_element(src[i], factors + kc::kNoiseRank * r, pairs[col]);
}

// Columns 8q..8q+7 of row r (K = 2048), one 8-byte load and store.
NORVEL_HD void fuse8(const int8_t* src, int8_t* dst, const int8_t* factor_row, const uint16_t* pairs, uint64_t r,
                     uint32_t q) {
  const uint64_t base = r * kFuseK + 8ull * q;
  int8_t in[8], out[8];
  uint64_t packed;
#if defined(__CUDA_ARCH__)
  packed = *reinterpret_cast<const uint64_t*>(src + base);
#else
  std::memcpy(&packed, src + base, 8);
#endif
  std::memcpy(in, &packed, 8);
  for (int j = 0; j < 8; ++j) out[j] = kc::fuse_element(in[j], factor_row, pairs[8 * q + j]);
  std::memcpy(&packed, out, 8);
  kc::store8(dst + base, packed);
}

NORVEL_HD void fuse8_thread(const ThreadPos& t, const int8_t* src, int8_t* dst, const int8_t* factors,
                            const uint16_t* pairs, int32_t rows) {
  const uint64_t i = t.global_x();
  if (i >= static_cast<uint64_t>(rows) * 256) return;
  const uint64_t r = i / 256;
  fuse8(src, dst, factors + kc::kNoiseRank * r, pairs, r, static_cast<uint32_t>(i % 256));
}

__global__ void __launch_bounds__(kc::kHashThreads)
    NORVEL_VARIANT(gen_uniform_kernel)(int8_t* factors, int32_t rows, const uint32_t* label, const uint32_t* key) {
  gen_uniform_thread(this_thread(), factors, rows, label, key);
}

__global__ void __launch_bounds__(kc::kHashThreads)
    NORVEL_VARIANT(gen_perm_kernel)(uint16_t* pairs, int32_t k, int32_t m, const uint32_t* label,
                                    const uint32_t* key) {
  gen_perm_thread(this_thread(), pairs, k, m, label, key);
}

__global__ void __launch_bounds__(kc::kFuseThreads)
    NORVEL_VARIANT(fuse_noise_kernel)(const int8_t* src, int8_t* dst, const int8_t* factors, const uint16_t* pairs,
                                      int32_t rows, int32_t k) {
  fuse_thread(this_thread(), src, dst, factors, pairs, rows, k);
}

__global__ void __launch_bounds__(kc::kFuseThreads)
    NORVEL_VARIANT(fuse_noise_kernel8_k2048)(const int8_t* src, int8_t* dst, const int8_t* factors,
                                             const uint16_t* pairs, int32_t rows) {
  fuse8_thread(this_thread(), src, dst, factors, pairs, rows);
}

// One block per row: the factor row is staged in shared memory once.
__global__ void __launch_bounds__(kc::kFuseThreads)
    NORVEL_VARIANT(fuse_noise_smem_kernel8_k2048)(const int8_t* src, int8_t* dst, const int8_t* factors,
                                                  const uint16_t* pairs, int32_t rows) {
  __shared__ int8_t row[kc::kNoiseRank];
  const uint32_t r = blockIdx.x;
  if (r >= static_cast<uint32_t>(rows)) return;  // uniform per block, so the barrier stays uniform
  if (threadIdx.x < kc::kNoiseRank) row[threadIdx.x] = factors[uint64_t{kc::kNoiseRank} * r + threadIdx.x];
  __syncthreads();
  fuse8(src, dst, row, pairs, r, threadIdx.x);
}

inline void launch_gen_uniform(int8_t* factors, int32_t rows, const uint32_t* label, const uint32_t* key,
                               dev::Stream stream) {
  const auto config = launch_config(ceil_div(4ull * static_cast<uint64_t>(rows), kc::kHashThreads), kc::kHashThreads,
                                    stream);
  launch_each_thread<gen_uniform_thread>(config, NORVEL_VARIANT(gen_uniform_kernel), factors, rows, label, key);
}

inline void launch_gen_perm(uint16_t* pairs, int32_t k, const uint32_t* label, const uint32_t* key,
                            dev::Stream stream) {
  const auto config =
      launch_config(ceil_div(ceil_div(static_cast<uint64_t>(k), 8), kc::kHashThreads), kc::kHashThreads, stream);
  launch_each_thread<gen_perm_thread>(config, NORVEL_VARIANT(gen_perm_kernel), pairs, k, kc::kNoiseRank, label, key);
}

enum class FuseKernel { element, eight_columns, shared_row };

// Queues one fusion kernel; `kernel` is only honoured where it applies (the
// 8-column forms need K = 2048 and 256 threads per row).
inline void launch_fuse_kernel(FuseKernel kernel, const int8_t* src, int8_t* dst, const int8_t* factors,
                               const uint16_t* pairs, int32_t rows, int32_t k, dev::Stream stream) {
  const uint64_t r = static_cast<uint64_t>(rows);
  if (kernel == FuseKernel::element || k != kFuseK) {
    const auto config = launch_config(ceil_div(r * static_cast<uint64_t>(k), kc::kFuseThreads), kc::kFuseThreads,
                                      stream);
    launch_each_thread<fuse_thread>(config, NORVEL_VARIANT(fuse_noise_kernel), src, dst, factors, pairs, rows, k);
  } else if (kernel == FuseKernel::eight_columns) {
    launch_each_thread<fuse8_thread>(launch_config(r, kc::kFuseThreads, stream),
                                     NORVEL_VARIANT(fuse_noise_kernel8_k2048), src, dst, factors, pairs, rows);
  } else {
    launch_kernel(
        launch_config(r, kc::kFuseThreads, stream), NORVEL_VARIANT(fuse_noise_smem_kernel8_k2048),
        [=](const Grid& g) {
          for_each_block(g, [&](uint32_t b) {
            if (b >= static_cast<uint32_t>(rows)) return;
            int8_t row[kc::kNoiseRank];
            for (uint32_t t = 0; t < g.block.x && t < kc::kNoiseRank; ++t) row[t] = factors[kc::kNoiseRank * b + t];
            for (uint32_t t = 0; t < g.block.x; ++t) fuse8(src, dst, row, pairs, b, t);
          });
        },
        src, dst, factors, pairs, rows);
  }
}

inline void launch_fuse_noise(const int8_t* src, int8_t* dst, const int8_t* factors, const uint16_t* pairs,
                              int32_t rows, int32_t k, dev::Stream stream) {
  FuseKernel kernel = FuseKernel::element;
  if (k == kFuseK) kernel = smem_noise_on() ? FuseKernel::shared_row : FuseKernel::eight_columns;
  launch_fuse_kernel(kernel, src, dst, factors, pairs, rows, k, stream);
}

inline void launch_noise_side_a(ZqCtx* ctx, dev::Stream s) {
  launch_gen_uniform(ctx->factor_a, ctx->M, ctx->label_a, ctx->jackpot_key, s);
  launch_gen_perm(ctx->pairs_a, ctx->K, ctx->label_a, ctx->jackpot_key, s);
  launch_fuse_noise(ctx->a_plain, ctx->a_noised, ctx->factor_a, ctx->pairs_a, ctx->M, ctx->K, s);
}

inline void launch_noise_side_b(ZqCtx* ctx, dev::Stream s) {
  launch_gen_uniform(ctx->factor_b, ctx->N, ctx->label_b, ctx->seed_b, s);
  launch_gen_perm(ctx->pairs_b, ctx->K, ctx->label_b, ctx->seed_b, s);
  launch_fuse_noise(ctx->b_plain, ctx->b_noised, ctx->factor_b, ctx->pairs_b, ctx->N, ctx->K, s);
}

// Both sides' noise on one stream.
inline void launch_noise(ZqCtx* ctx, dev::Stream s) {
  launch_gen_uniform(ctx->factor_a, ctx->M, ctx->label_a, ctx->jackpot_key, s);
  launch_gen_uniform(ctx->factor_b, ctx->N, ctx->label_b, ctx->seed_b, s);
  launch_gen_perm(ctx->pairs_a, ctx->K, ctx->label_a, ctx->jackpot_key, s);
  launch_gen_perm(ctx->pairs_b, ctx->K, ctx->label_b, ctx->seed_b, s);
  launch_fuse_noise(ctx->a_plain, ctx->a_noised, ctx->factor_a, ctx->pairs_a, ctx->M, ctx->K, s);
  launch_fuse_noise(ctx->b_plain, ctx->b_noised, ctx->factor_b, ctx->pairs_b, ctx->N, ctx->K, s);
}

// The same work, A on stream 1 and B on stream 2, forked from and joined
// back into s.
inline void launch_noise_parallel(ZqCtx* ctx, dev::Stream s) {
  dev::event_record(ctx->events[0], s);
  dev::stream_wait_event(ctx->streams[1], ctx->events[0]);
  dev::stream_wait_event(ctx->streams[2], ctx->events[0]);
  launch_noise_side_a(ctx, ctx->streams[1]);
  launch_noise_side_b(ctx, ctx->streams[2]);
  dev::event_record(ctx->events[1], ctx->streams[1]);
  dev::event_record(ctx->events[2], ctx->streams[2]);
  dev::stream_wait_event(s, ctx->events[1]);
  dev::stream_wait_event(s, ctx->events[2]);
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
