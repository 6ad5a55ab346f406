// The small transfers of a context: job key and target in, plain matrices,
// roots and transcript words out. Each reports the first of its steps that
// failed, so a copy that did not fill its buffer never reads as success.
#pragma once

#include <initializer_list>

#include "context/zq_ctx.hpp"
#include "device/device.hpp"
#include "launch/variant.hpp"

namespace norvel::kernel::NORVEL_VARIANT_NS {

// The steps are evaluated in order (a braced list), every one of them runs.
inline dev::Status first_failure(std::initializer_list<dev::Status> steps) {
  for (dev::Status s : steps) {
    if (s != dev::status::success) return s;
  }
  return dev::status::success;
}

inline dev::Status set_job(ZqCtx* c, const uint8_t* job_key, const uint8_t* target) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  return first_failure({dev::memcpy_async(c->job_key, job_key, 32, dev::CopyKind::host_to_device, s),
                        dev::memcpy_async(c->target, target, 32, dev::CopyKind::host_to_device, s),
                        dev::stream_synchronize(s)});
}

// Synchronous copies on the default stream, so they follow all queued work.
// With neither output the result is that of making the device current.
inline dev::Status get_plain(ZqCtx* c, int8_t* out_a, int8_t* out_b) {
  const dev::Status current = dev::set_device(c->device);
  const dev::Status a = out_a == nullptr
                            ? dev::status::success
                            : dev::memcpy_sync(out_a, c->a_plain, c->bytes_a(), dev::CopyKind::device_to_host);
  const dev::Status b = out_b == nullptr
                            ? dev::status::success
                            : dev::memcpy_sync(out_b, c->b_plain, c->bytes_b(), dev::CopyKind::device_to_host);
  return first_failure({current, a, b});
}

inline dev::Status get_hashes(ZqCtx* c, uint8_t* root_a, uint8_t* root_b) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  return first_failure({dev::memcpy_async(root_a, c->root_a, 32, dev::CopyKind::device_to_host, s),
                        dev::memcpy_async(root_b, c->root_b, 32, dev::CopyKind::device_to_host, s),
                        dev::stream_synchronize(s)});
}

inline dev::Status get_xored(ZqCtx* c, uint32_t* out) {
  dev::set_device(c->device);
  dev::Stream s = c->streams[0];
  return first_failure({dev::memcpy_async(out, c->xored, 4 * c->xored_words(), dev::CopyKind::device_to_host, s),
                        dev::stream_synchronize(s)});
}

}  // namespace norvel::kernel::NORVEL_VARIANT_NS
