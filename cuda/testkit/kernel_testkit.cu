#include "testkit/kernel_testkit.hpp"

#include <stdexcept>
#include <string>

#include "context/context_lifecycle.cuh"
#include "kernels/commit.cuh"
#include "kernels/derive_seeds.cuh"
#include "kernels/gen_ab.cuh"
#include "kernels/noise.cuh"
#include "kernels/rewrite_b.cuh"

namespace norvel::testkit {
namespace {

namespace v = kernel::NORVEL_VARIANT_NS;

void check(dev::Status s, const char* what) {
  if (s != dev::status::success) throw std::runtime_error(std::string(what) + ": " + dev::error_string(s));
}

// A device buffer for the duration of one call.
template <typename T>
struct Buffer {
  T* p = nullptr;
  size_t n = 0;
  explicit Buffer(size_t count) : n(count) { check(dev::malloc_device(reinterpret_cast<void**>(&p), bytes()), "malloc"); }
  Buffer(const T* host, size_t count) : Buffer(count) { put(host); }
  ~Buffer() { dev::free_device(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  size_t bytes() const { return n * sizeof(T); }
  void put(const T* host) { check(dev::memcpy_sync(p, host, bytes(), dev::CopyKind::host_to_device), "upload"); }
  std::vector<T> get() const {
    std::vector<T> out(n);
    check(dev::memcpy_sync(out.data(), p, bytes(), dev::CopyKind::device_to_host), "download");
    return out;
  }
};

struct Queue {
  dev::Stream s = nullptr;
  Queue() {
    check(dev::set_device(0), "set_device");
    check(dev::stream_create(&s), "stream");
  }
  ~Queue() { dev::stream_destroy(s); }
  void finish() { check(dev::stream_synchronize(s), "sync"); }
};

uint32_t* words(Buffer<uint8_t>& b) { return reinterpret_cast<uint32_t*>(b.p); }

Hash to_hash(const std::vector<uint8_t>& v) {
  Hash h;
  std::copy(v.begin(), v.end(), h.begin());
  return h;
}

std::array<uint32_t, 8> label_of(bool side_a) {
  std::array<uint32_t, 8> w;
  v::label_words(side_a ? kc::kLabelA : kc::kLabelB, w.data());
  return w;
}

}  // namespace

Bytes generate(uint64_t count, uint64_t seed) {
  Queue q;
  Buffer<int8_t> out(count);
  v::launch_gen_ab(out.p, count, seed, q.s);
  q.finish();
  return out.get();
}

Hash commit_root(const Bytes& data, const Hash& key) {
  Queue q;
  const uint64_t chunks = data.size() / kc::kChunkLen;
  Buffer<int8_t> d(data.data(), data.size());
  Buffer<uint8_t> k(key.data(), 32), root(32);
  Buffer<uint32_t> cv(8 * chunks), tmp(8 * chunks);
  v::launch_commit(d.p, data.size() / kc::kChunkLen, kc::kChunkLen, words(k), cv.p, tmp.p, words(root), q.s);
  q.finish();
  return to_hash(root.get());
}

ResidentB rewrite_resident(const Bytes& b, const Hash& key, const std::vector<uint64_t>& nonces) {
  Queue q;
  const uint64_t chunks = b.size() / kc::kChunkLen;
  Buffer<int8_t> d(b.data(), b.size());
  Buffer<uint8_t> k(key.data(), 32), root(32);
  Buffer<uint32_t> prefix(8 * chunks), tree(8 * kc::tree_node_count(chunks));
  Buffer<int32_t> hit(1);
  v::launch_tree_b(d.p, chunks, words(k), prefix.p, tree.p, words(root), q.s);
  const int32_t seven = 7;
  for (uint64_t nonce : nonces) {
    dev::memcpy_async(hit.p, &seven, 4, dev::CopyKind::host_to_device, q.s);
    v::launch_rewrite_b(d.p, b.size(), nonce, words(k), prefix.p, tree.p, words(root), hit.p, q.s);
  }
  q.finish();
  return ResidentB{d.get(), to_hash(root.get()), hit.get()[0]};
}

std::vector<int8_t> factor_rows(bool side_a, const Hash& key, int32_t rows) {
  Queue q;
  const auto label = label_of(side_a);
  Buffer<uint32_t> l(label.data(), 8);
  Buffer<uint8_t> k(key.data(), 32);
  Buffer<int8_t> out(uint64_t(kc::kNoiseRank) * rows);
  v::launch_gen_uniform(out.p, rows, l.p, words(k), q.s);
  q.finish();
  return out.get();
}

std::vector<uint16_t> index_pairs(bool side_a, const Hash& key, int32_t k) {
  Queue q;
  const auto label = label_of(side_a);
  Buffer<uint32_t> l(label.data(), 8);
  Buffer<uint8_t> kb(key.data(), 32);
  Buffer<uint16_t> out(k);
  v::launch_gen_perm(out.p, k, l.p, words(kb), q.s);
  q.finish();
  return out.get();
}

Bytes fuse(Fuse kernel, const Bytes& source, const std::vector<int8_t>& factors, const std::vector<uint16_t>& pairs,
           int32_t rows, int32_t k) {
  Queue q;
  Buffer<int8_t> src(source.data(), source.size()), dst(source.size()), f(factors.data(), factors.size());
  Buffer<uint16_t> p(pairs.data(), pairs.size());
  switch (kernel) {
    case Fuse::element: v::launch_fuse_kernel(v::FuseKernel::element, src.p, dst.p, f.p, p.p, rows, k, q.s); break;
    case Fuse::eight_columns:
      v::launch_fuse_kernel(v::FuseKernel::eight_columns, src.p, dst.p, f.p, p.p, rows, k, q.s);
      break;
    case Fuse::shared_row:
      v::launch_fuse_kernel(v::FuseKernel::shared_row, src.p, dst.p, f.p, p.p, rows, k, q.s);
      break;
    case Fuse::chosen: v::launch_fuse_noise(src.p, dst.p, f.p, p.p, rows, k, q.s); break;
  }
  q.finish();
  return dst.get();
}

std::array<Hash, 2> derive_seeds(const Hash& job_key, const Hash& root_a, const Hash& root_b) {
  Queue q;
  Buffer<uint8_t> jk(job_key.data(), 32), ra(root_a.data(), 32), rb(root_b.data(), 32), x(32), y(32);
  v::launch_derive_seeds(words(jk), words(ra), words(rb), words(x), words(y), q.s);
  q.finish();
  return {to_hash(x.get()), to_hash(y.get())};
}

ContextNoise context_noise(int32_t m, int32_t n, int32_t k, uint64_t seed_a, uint64_t seed_b, const Hash& x,
                           const Hash& y, bool parallel) {
  std::vector<int32_t> ro2ri(m, -1), co2ci(n, -1);
  ZqCtx* c = v::create_context(0, m, n, k, 1, 1, ro2ri.data(), co2ci.data());
  if (c == nullptr) throw std::runtime_error("context");
  dev::Stream s = c->streams[0];
  v::launch_gen_ab(c->a_plain, c->bytes_a(), seed_a, s);
  v::launch_gen_ab(c->b_plain, c->bytes_b(), seed_b, s);
  dev::memcpy_async(c->seed_b, x.data(), 32, dev::CopyKind::host_to_device, s);
  dev::memcpy_async(c->jackpot_key, y.data(), 32, dev::CopyKind::host_to_device, s);
  if (parallel) v::launch_noise_parallel(c, s);
  else v::launch_noise(c, s);
  // Read back on stream 0, as the search would read: a launcher that does not
  // join its streams back into it shows here.
  ContextNoise out{Bytes(c->bytes_a()), Bytes(c->bytes_b()), Bytes(c->bytes_a()), Bytes(c->bytes_b())};
  dev::memcpy_async(out.a_plain.data(), c->a_plain, c->bytes_a(), dev::CopyKind::device_to_host, s);
  dev::memcpy_async(out.b_plain.data(), c->b_plain, c->bytes_b(), dev::CopyKind::device_to_host, s);
  dev::memcpy_async(out.a_noised.data(), c->a_noised, c->bytes_a(), dev::CopyKind::device_to_host, s);
  dev::memcpy_async(out.b_noised.data(), c->b_noised, c->bytes_b(), dev::CopyKind::device_to_host, s);
  dev::stream_synchronize(s);
  v::release_context(c);
  return out;
}

}  // namespace norvel::testkit
