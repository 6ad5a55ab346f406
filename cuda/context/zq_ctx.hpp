// ZqCtx: the per-device, per-shape context of the kernel library. The same
// record in every variant; fields in their documented order.
#pragma once

#include <cstdint>

#include "common/constants.hpp"
#include "device/device_types.hpp"

struct ZqCtx {
  int32_t device;
  int32_t M;
  int32_t N;
  int32_t K;
  int32_t depth;  // K / 128 fold slices
  int32_t n_row_tiles;
  int32_t n_col_tiles;
  int8_t* a_noised;
  int8_t* b_noised;
  int8_t* a_plain;
  int8_t* b_plain;
  int8_t* factor_a;  // M x 128
  int8_t* factor_b;  // N x 128
  uint16_t* pairs_a;  // K entries: a in the low byte, b in the high byte
  uint16_t* pairs_b;
  uint32_t* jackpot_key;  // Y
  uint32_t* seed_b;       // X
  uint32_t* label_a;
  uint32_t* label_b;
  uint32_t* cv_a;
  uint32_t* cv_a_tmp;
  uint32_t* cv_b;
  uint32_t* cv_b_tmp;
  uint32_t* tree_b;    // every level of B's tree, level 0 first
  uint32_t* prefix_b;  // per chunk of B, the CV after its first 15 blocks
  uint32_t* root_a;
  uint32_t* root_b;
  uint32_t* job_key;
  int32_t* ro2ri;
  int32_t* co2ci;
  uint32_t* xored;  // depth x n_row_tiles x n_col_tiles words
  int32_t* hit_slot;
  int32_t* hit_host;  // pinned
  uint32_t* search_key;
  uint32_t* target;
  norvel::dev::Stream streams[3];  // 0 main, 1 side A, 2 side B
  norvel::dev::Event events[3];    // 0 fork on stream 0, 1 stream 1 done, 2 stream 2 done

  uint64_t bytes_a() const { return uint64_t(M) * uint64_t(K); }
  uint64_t bytes_b() const { return uint64_t(N) * uint64_t(K); }
  uint64_t chunks_a() const { return bytes_a() / norvel::kc::kChunkLen; }
  uint64_t chunks_b() const { return bytes_b() / norvel::kc::kChunkLen; }
  uint64_t xored_words() const { return uint64_t(depth) * uint64_t(n_row_tiles) * uint64_t(n_col_tiles); }
};
