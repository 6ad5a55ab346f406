// Generation and commitment operations: zq_gen_ab, zq_commit, zq_prepare_a.
#pragma once

#include "context/zq_ctx.hpp"
#include "kernels/commit.cuh"
#include "kernels/gen_ab.cuh"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

// Clears the thread's pending error, so that only this call's failures count.
inline void begin_operation(ZqCtx* c) {
  dev::set_device(c->device);
  (void)dev::get_last_error();
}

// The final wait's error, or else the first failure of a launch or copy of
// the call, which the wait does not see.
inline dev::Status operation_result(dev::Status wait) {
  const dev::Status earlier = dev::get_last_error();
  return wait != dev::status::success ? wait : earlier;
}

inline dev::Status gen_ab(ZqCtx* c, uint64_t seed_a, uint64_t seed_b) {
  begin_operation(c);
  dev::Stream s = c->streams[0];
  launch_gen_ab(c->a_plain, c->bytes_a(), seed_a, s);
  launch_gen_ab(c->b_plain, c->bytes_b(), seed_b, s);
  return operation_result(dev::stream_synchronize(s));
}

inline dev::Status commit(ZqCtx* c, const uint8_t* job_key, uint8_t* root_a, uint8_t* root_b) {
  begin_operation(c);
  dev::Stream s = c->streams[0];
  dev::memcpy_async(c->job_key, job_key, 32, dev::CopyKind::host_to_device, s);
  launch_commit(c->a_plain, uint64_t(c->M), uint64_t(c->K), c->job_key, c->cv_a, c->cv_a_tmp, c->root_a, s);
  launch_commit(c->b_plain, uint64_t(c->N), uint64_t(c->K), c->job_key, c->cv_b, c->cv_b_tmp, c->root_b, s);
  dev::memcpy_async(root_a, c->root_a, 32, dev::CopyKind::device_to_host, s);
  dev::memcpy_async(root_b, c->root_b, 32, dev::CopyKind::device_to_host, s);
  return operation_result(dev::stream_synchronize(s));
}

// Once per job: A and B generated and committed, B's whole tree resident.
inline dev::Status prepare_a(ZqCtx* c, const uint8_t* job_key, const uint8_t* target, uint64_t seed) {
  begin_operation(c);
  dev::Stream s = c->streams[0];
  dev::memcpy_async(c->job_key, job_key, 32, dev::CopyKind::host_to_device, s);
  dev::memcpy_async(c->target, target, 32, dev::CopyKind::host_to_device, s);
  launch_gen_ab(c->a_plain, c->bytes_a(), seed, s);
  launch_commit(c->a_plain, uint64_t(c->M), uint64_t(c->K), c->job_key, c->cv_a, c->cv_a_tmp, c->root_a, s);
  launch_gen_ab(c->b_plain, c->bytes_b(), seed ^ kc::kSeedBXor, s);
  launch_tree_b(c->b_plain, c->chunks_b(), c->job_key, c->prefix_b, c->tree_b, c->root_b, s);
  return operation_result(dev::stream_synchronize(s));
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
