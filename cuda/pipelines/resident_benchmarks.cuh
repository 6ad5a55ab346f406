// Benchmarks of count resident attempts (nonce 11 + 2i): the batch, one
// attempt after the other on stream 0, and the pipeline, which prepares the
// next two attempts in a second set of buffers on a stream of its own while
// stream 0 multiplies the current one.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/blake3_tree.hpp"
#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "gemm/launch_search.cuh"
#include "kernels/derive_seeds.cuh"
#include "kernels/noise.cuh"
#include "kernels/rewrite_b.cuh"
#include "launch/variant.hpp"
#include "pipelines/mining_pipelines.cuh"

namespace norvel::kernel::NORVEL_VARIANT_NS {

inline std::uint64_t bench_nonce(std::int32_t i) {
  // 32-bit signed arithmetic, widened as the rewrite kernel's nonce.
  return static_cast<std::uint64_t>(static_cast<std::int32_t>(11 + 2 * i));
}

inline std::int32_t count_hits(std::int32_t const* hits, std::int32_t count) {
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < count; ++i) n += hits[i] >= 0 ? 1 : 0;
  return n;
}

// A pinned array of count hit words, all -1, so that a copy that did not run
// reads as no hit; null when it cannot be allocated.
inline std::int32_t* alloc_hit_array(std::int32_t count) {
  void* p = nullptr;
  if (dev::malloc_host(&p, sizeof(std::int32_t) * std::size_t(count)) != dev::status::success || p == nullptr) {
    return nullptr;
  }
  std::memset(p, 0xFF, sizeof(std::int32_t) * std::size_t(count));
  return static_cast<std::int32_t*>(p);
}

// False, with *e null, when the event cannot be created.
inline bool create_event(dev::Event* e, bool timing) {
  if (dev::event_create(e, timing) == dev::status::success && *e != nullptr) return true;
  *e = nullptr;
  return false;
}

inline bool create_stream(dev::Stream* s) {
  if (dev::stream_create(s) == dev::status::success && *s != nullptr) return true;
  *s = nullptr;
  return false;
}

inline void destroy_event(dev::Event e) {
  if (e != nullptr) dev::event_destroy(e);
}

inline std::int32_t bench_bonly_batch(ZqCtx* c, std::int32_t count, float* out) {
  dev::set_device(c->device);
  *out = 0;
  if (count <= 0) return 0;
  std::int32_t* hits = alloc_hit_array(count);
  if (hits == nullptr) return 0;  // nothing may be copied into a missing array
  dev::Stream s = c->streams[0];
  dev::Event start = nullptr, stop = nullptr;
  // Without both timing events there is nothing to time: no attempt runs.
  if (!create_event(&start, true) || !create_event(&stop, true)) {
    destroy_event(start);
    dev::free_host(hits);
    return 0;
  }
  dev::event_record(start, s);
  for (std::int32_t i = 0; i < count; ++i) {
    launch_rewrite_b(c->b_plain, c->bytes_b(), bench_nonce(i), c->job_key, c->prefix_b, c->tree_b, c->root_b,
                     c->hit_slot, s);
    launch_derive_seeds(c->job_key, c->root_a, c->root_b, c->seed_b, c->jackpot_key, s);
    dev::memcpy_async(c->search_key, c->jackpot_key, 32, dev::CopyKind::device_to_device, s);
    launch_noise_parallel(c, s);
    search::launch_search_with_key(c, s, c->search_key, false);
    dev::memcpy_async(hits + i, c->hit_slot, sizeof(std::int32_t), dev::CopyKind::device_to_host, s);
  }
  dev::event_record(stop, s);
  dev::event_synchronize(stop);
  dev::event_elapsed_ms(out, start, stop);
  const std::int32_t result = count_hits(hits, count);
  dev::event_destroy(start);
  dev::event_destroy(stop);
  dev::free_host(hits);
  return result;
}

// The buffers of one attempt of the pipeline besides what both slots share.
struct PipelineSlot {
  std::int8_t* a_noised = nullptr;
  std::int8_t* b_noised = nullptr;
  std::int8_t* b_plain = nullptr;
  std::int32_t* hit_slot = nullptr;
  std::uint32_t* y = nullptr;
  std::uint32_t* x = nullptr;
  std::uint32_t* root_b = nullptr;
  std::uint32_t* tree_b = nullptr;
  std::uint32_t* prefix_b = nullptr;
  dev::Event ready_event = nullptr;  // its attempt is prepared
  dev::Event free_event = nullptr;   // stream 0 is done with it
};

inline PipelineSlot context_slot(ZqCtx* c) {
  PipelineSlot s;
  s.a_noised = c->a_noised;
  s.b_noised = c->b_noised;
  s.b_plain = c->b_plain;
  s.hit_slot = c->hit_slot;
  s.y = c->jackpot_key;
  s.x = c->seed_b;
  s.root_b = c->root_b;
  s.tree_b = c->tree_b;
  s.prefix_b = c->prefix_b;
  return s;
}

struct SlotBuffer {
  void** ptr;
  std::uint64_t bytes;
};

inline int slot_buffers(ZqCtx* c, PipelineSlot* s, SlotBuffer* out) {
  const SlotBuffer buffers[] = {
      {reinterpret_cast<void**>(&s->a_noised), c->bytes_a()},
      {reinterpret_cast<void**>(&s->b_noised), c->bytes_b()},
      {reinterpret_cast<void**>(&s->b_plain), c->bytes_b()},
      {reinterpret_cast<void**>(&s->hit_slot), sizeof(std::int32_t)},
      {reinterpret_cast<void**>(&s->y), 32},
      {reinterpret_cast<void**>(&s->x), 32},
      {reinterpret_cast<void**>(&s->root_b), 32},
      {reinterpret_cast<void**>(&s->tree_b), 32 * kc::tree_node_count(c->chunks_b())},
      {reinterpret_cast<void**>(&s->prefix_b), 32 * c->chunks_b()},
  };
  constexpr int n = sizeof buffers / sizeof buffers[0];
  for (int i = 0; i < n; ++i) out[i] = buffers[i];
  return n;
}

inline constexpr int kSlotBuffers = 9;

inline void free_slot_buffers(ZqCtx* c, PipelineSlot* s) {
  SlotBuffer b[kSlotBuffers];
  const int n = slot_buffers(c, s, b);
  for (int i = 0; i < n; ++i) {
    if (*b[i].ptr != nullptr) dev::free_device(*b[i].ptr);
    *b[i].ptr = nullptr;
  }
}

// Slot 1's nine buffers; false, with none left allocated, when one fails.
inline bool alloc_slot_buffers(ZqCtx* c, PipelineSlot* s) {
  SlotBuffer b[kSlotBuffers];
  const int n = slot_buffers(c, s, b);
  for (int i = 0; i < n; ++i) {
    if (dev::malloc_device(b[i].ptr, b[i].bytes) != dev::status::success || *b[i].ptr == nullptr) {
      *b[i].ptr = nullptr;
      free_slot_buffers(c, s);
      return false;
    }
  }
  return true;
}

// Queued on the preparation stream: attempt i in slot s, once stream 0 has
// released the slot.
inline void prep_attempt(ZqCtx* c, PipelineSlot const& s, std::int32_t i, dev::Stream prep) {
  dev::stream_wait_event(prep, s.free_event);
  launch_rewrite_b(s.b_plain, c->bytes_b(), bench_nonce(i), c->job_key, s.prefix_b, s.tree_b, s.root_b, s.hit_slot,
                   prep);
  launch_derive_seeds(c->job_key, c->root_a, s.root_b, s.x, s.y, prep);
  launch_gen_uniform(c->factor_a, c->M, c->label_a, s.y, prep);
  launch_gen_uniform(c->factor_b, c->N, c->label_b, s.x, prep);
  launch_gen_perm(c->pairs_a, c->K, c->label_a, s.y, prep);
  launch_gen_perm(c->pairs_b, c->K, c->label_b, s.x, prep);
  launch_fuse_noise(c->a_plain, s.a_noised, c->factor_a, c->pairs_a, c->M, c->K, prep);
  launch_fuse_noise(s.b_plain, s.b_noised, c->factor_b, c->pairs_b, c->N, c->K, prep);
  dev::event_record(s.ready_event, prep);
}

// What the pipeline creates besides slot 1's buffers and the hit array.
struct PipelineObjects {
  dev::Stream prep = nullptr;
  dev::Event start = nullptr, stop = nullptr;
};

// Slot events, preparation stream and timing events; false when one of them
// cannot be created (those made are released by release_pipeline).
inline bool create_pipeline_objects(PipelineSlot (&slot)[2], PipelineObjects* o) {
  for (PipelineSlot& s : slot) {
    if (!create_event(&s.ready_event, false) || !create_event(&s.free_event, false)) return false;
  }
  return create_stream(&o->prep) && create_event(&o->start, true) && create_event(&o->stop, true);
}

inline void release_pipeline(ZqCtx* c, PipelineSlot (&slot)[2], PipelineObjects const& o, std::int32_t* hits) {
  dev::free_host(hits);
  if (o.prep != nullptr) dev::stream_destroy(o.prep);
  destroy_event(o.start);
  destroy_event(o.stop);
  for (PipelineSlot& s : slot) {
    destroy_event(s.ready_event);
    destroy_event(s.free_event);
  }
  free_slot_buffers(c, &slot[1]);
}

inline std::int32_t bench_bonly_pipeline(ZqCtx* c, std::int32_t count, float* out) {
  dev::set_device(c->device);
  *out = 0;
  if (count <= 0) return 0;
  PipelineSlot slot[2] = {context_slot(c), PipelineSlot{}};
  if (!alloc_slot_buffers(c, &slot[1])) return 0;
  // Checked before anything is queued, so that no work runs on missing buffers.
  std::int32_t* hits = alloc_hit_array(count);
  if (hits == nullptr) {
    free_slot_buffers(c, &slot[1]);
    return 0;
  }
  PipelineObjects o;
  if (!create_pipeline_objects(slot, &o)) {
    release_pipeline(c, slot, o, hits);
    return 0;
  }
  // Slot 1 starts from the same resident B as slot 0.
  dev::memcpy_sync(slot[1].b_plain, c->b_plain, c->bytes_b(), dev::CopyKind::device_to_device);
  dev::memcpy_sync(slot[1].tree_b, c->tree_b, 32 * kc::tree_node_count(c->chunks_b()),
                   dev::CopyKind::device_to_device);
  dev::memcpy_sync(slot[1].prefix_b, c->prefix_b, 32 * c->chunks_b(), dev::CopyKind::device_to_device);
  dev::memcpy_sync(slot[1].root_b, c->root_b, 32, dev::CopyKind::device_to_device);

  dev::Stream s0 = c->streams[0];
  for (PipelineSlot& s : slot) dev::event_record(s.free_event, s0);
  dev::Stream const prep = o.prep;

  prep_attempt(c, slot[0], 0, prep);
  if (count != 1) prep_attempt(c, slot[1], 1, prep);
  dev::event_record(o.start, s0);
  for (std::int32_t i = 0; i < count; ++i) {
    PipelineSlot const& s = slot[i % 2];
    dev::stream_wait_event(s0, s.ready_event);
    search::launch_fused_product(c, s0, s.a_noised, s.b_noised, s.y, s.hit_slot);
    dev::memcpy_async(hits + i, s.hit_slot, sizeof(std::int32_t), dev::CopyKind::device_to_host, s0);
    dev::event_record(s.free_event, s0);
    if (i + 2 < count) prep_attempt(c, s, i + 2, prep);
  }
  dev::event_record(o.stop, s0);
  dev::event_synchronize(o.stop);
  dev::event_elapsed_ms(out, o.start, o.stop);
  const std::int32_t result = count_hits(hits, count);
  release_pipeline(c, slot, o, hits);
  return result;
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
