// Creation and release of a ZqCtx: every buffer in one fixed order, the
// streams, the optional persisting-L2 window, the events.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/blake3_tree.hpp"
#include "context/shape_contract.hpp"
#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "host/switches.hpp"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

// One device buffer (or the pinned word) of the context, with the source
// line reported when its allocation fails.
struct BufferSlot {
  void** slot;
  uint64_t bytes;
  int line;
  bool pinned;
};

// The buffers in allocation order, which is also the release order.
inline int buffer_slots(ZqCtx* c, BufferSlot* out) {
  const uint64_t a = c->bytes_a(), b = c->bytes_b(), m = uint64_t(c->M), n = uint64_t(c->N), k = uint64_t(c->K);
  const uint64_t tree = kc::tree_node_count(c->chunks_b());
  const BufferSlot slots[] = {
      {reinterpret_cast<void**>(&c->a_noised), a, 2920, false},
      {reinterpret_cast<void**>(&c->b_noised), b, 2921, false},
      {reinterpret_cast<void**>(&c->ro2ri), 4 * m, 2922, false},
      {reinterpret_cast<void**>(&c->co2ci), 4 * n, 2923, false},
      {reinterpret_cast<void**>(&c->xored), 4 * c->xored_words(), 2924, false},
      {reinterpret_cast<void**>(&c->search_key), 32, 2925, false},
      {reinterpret_cast<void**>(&c->target), 32, 2926, false},
      {reinterpret_cast<void**>(&c->hit_slot), 4, 2927, false},
      {reinterpret_cast<void**>(&c->hit_host), 4, 2928, true},
      {reinterpret_cast<void**>(&c->a_plain), a, 2930, false},
      {reinterpret_cast<void**>(&c->b_plain), b, 2931, false},
      {reinterpret_cast<void**>(&c->factor_a), kc::kNoiseRank * m, 2932, false},
      {reinterpret_cast<void**>(&c->factor_b), kc::kNoiseRank * n, 2933, false},
      {reinterpret_cast<void**>(&c->pairs_a), 2 * k, 2934, false},
      {reinterpret_cast<void**>(&c->pairs_b), 2 * k, 2935, false},
      {reinterpret_cast<void**>(&c->jackpot_key), 32, 2936, false},
      {reinterpret_cast<void**>(&c->seed_b), 32, 2937, false},
      {reinterpret_cast<void**>(&c->label_a), 32, 2938, false},
      {reinterpret_cast<void**>(&c->label_b), 32, 2939, false},
      {reinterpret_cast<void**>(&c->cv_a), 32 * c->chunks_a(), 2943, false},
      {reinterpret_cast<void**>(&c->cv_a_tmp), 32 * c->chunks_a(), 2944, false},
      {reinterpret_cast<void**>(&c->cv_b), 32 * c->chunks_b(), 2945, false},
      {reinterpret_cast<void**>(&c->cv_b_tmp), 32 * c->chunks_b(), 2946, false},
      {reinterpret_cast<void**>(&c->tree_b), 32 * tree, 2947, false},
      {reinterpret_cast<void**>(&c->prefix_b), 32 * c->chunks_b(), 2948, false},
      {reinterpret_cast<void**>(&c->root_a), 32, 2949, false},
      {reinterpret_cast<void**>(&c->root_b), 32, 2950, false},
      {reinterpret_cast<void**>(&c->job_key), 32, 2951, false},
  };
  constexpr int count = sizeof slots / sizeof slots[0];
  for (int i = 0; i < count; ++i) out[i] = slots[i];
  return count;
}

inline constexpr int kMaxSlots = 32;

// Source lines reported for the set-up steps after the allocations.
inline constexpr int kCopyLine = 2953;
inline constexpr int kStreamLine = 2955;
inline constexpr int kEventLine = 2960;

inline void report_setup_failure(int line, dev::Status s) {
  std::fprintf(stderr, "CUDA %s:%d %s\n", "cuda/norvel_kernel", line, dev::error_string(s));
}

// Releases what exists, in the fixed order; errors are ignored.
inline void release_context(ZqCtx* c) {
  dev::set_device(c->device);
  for (dev::Stream& s : c->streams) {
    if (s != nullptr) dev::stream_destroy(s);
  }
  for (dev::Event& e : c->events) {
    if (e != nullptr) dev::event_destroy(e);
  }
  BufferSlot slots[kMaxSlots];
  const int n = buffer_slots(c, slots);
  for (int i = 0; i < n; ++i) {
    if (*slots[i].slot == nullptr) continue;
    if (slots[i].pinned) dev::free_host(*slots[i].slot);
    else dev::free_device(*slots[i].slot);
  }
  std::free(c);
}

inline void label_words(const char* text, uint32_t out[8]) {
  uint8_t bytes[32] = {};
  std::memcpy(bytes, text, std::strlen(text));
  std::memcpy(out, bytes, 32);
}

// Keeps the noised A in the persisting part of L2 as far as the device allows.
inline void set_persisting_window(ZqCtx* c) {
  dev::DeviceProps props;
  if (dev::get_device_properties(&props, c->device) != dev::status::success) return;
  if (props.persisting_l2_cache_max_size != 0) {
    dev::set_persisting_l2_limit(static_cast<size_t>(props.persisting_l2_cache_max_size));
  }
  uint64_t window = c->bytes_a();
  if (props.access_policy_max_window_size > 0 && uint64_t(props.access_policy_max_window_size) < window) {
    window = uint64_t(props.access_policy_max_window_size);
  }
  if (window == 0) return;
  dev::AccessPolicyWindow w;
  w.base = c->a_noised;
  w.bytes = window;
  w.hit_ratio = 0.75f;
  w.hit = dev::AccessProperty::persisting;
  w.miss = dev::AccessProperty::streaming;
  dev::stream_set_access_policy(c->streams[0], w);
}

inline ZqCtx* create_context(int32_t device, int32_t m, int32_t n, int32_t k, int32_t n_row_tiles,
                             int32_t n_col_tiles, const int32_t* ro2ri, const int32_t* co2ci) {
  if (!shape_accepted(device, m, n, k, n_row_tiles, n_col_tiles, ro2ri, co2ci)) return nullptr;
  if (const dev::Status s = dev::set_device(device)) {
    std::fprintf(stderr, "zq_init: cannot use device %d: %s\n", device, dev::error_string(s));
    return nullptr;
  }
  auto* c = static_cast<ZqCtx*>(std::calloc(1, sizeof(ZqCtx)));
  if (c == nullptr) return nullptr;
  c->device = device;
  c->M = m;
  c->N = n;
  c->K = k;
  c->depth = k / kc::kSliceK;
  c->n_row_tiles = n_row_tiles;
  c->n_col_tiles = n_col_tiles;

  BufferSlot slots[kMaxSlots];
  const int count = buffer_slots(c, slots);
  for (int i = 0; i < count; ++i) {
    const BufferSlot& b = slots[i];
    const dev::Status s = b.pinned ? dev::malloc_host(b.slot, b.bytes) : dev::malloc_device(b.slot, b.bytes);
    if (s != dev::status::success) {
      *b.slot = nullptr;
      std::fprintf(stderr, "CUDA %s:%d %s\n", "cuda/norvel_kernel", b.line, dev::error_string(s));
      release_context(c);
      return nullptr;
    }
  }

  // A failed upload would leave the device's tile maps or labels undefined.
  uint32_t label_a[8], label_b[8];
  label_words(kc::kLabelA, label_a);
  label_words(kc::kLabelB, label_b);
  struct Upload {
    void* dst;
    const void* src;
    uint64_t bytes;
  };
  const Upload uploads[] = {{c->ro2ri, ro2ri, 4 * uint64_t(m)},
                            {c->co2ci, co2ci, 4 * uint64_t(n)},
                            {c->label_a, label_a, 32},
                            {c->label_b, label_b, 32}};
  for (const Upload& u : uploads) {
    if (const dev::Status s = dev::memcpy_sync(u.dst, u.src, u.bytes, dev::CopyKind::host_to_device)) {
      report_setup_failure(kCopyLine, s);
      release_context(c);
      return nullptr;
    }
  }
  for (dev::Stream& stream : c->streams) {
    if (const dev::Status s = dev::stream_create(&stream)) {
      stream = nullptr;
      report_setup_failure(kStreamLine, s);
      release_context(c);
      return nullptr;
    }
  }
  if (persist_a_l2_on()) set_persisting_window(c);
  for (dev::Event& event : c->events) {
    if (const dev::Status s = dev::event_create(&event, false)) {
      event = nullptr;
      report_setup_failure(kEventLine, s);
      release_context(c);
      return nullptr;
    }
  }
  return c;
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
