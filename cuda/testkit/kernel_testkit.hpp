// The kernel library's launchers run directly on the emulated device, for
// tests that need shapes or kernels the exported operations do not reach
// (one chunk, odd chunk counts, a chosen fusion kernel). The same sources as
// libnorvelkernel, compiled once more as the variant "_testkit".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace norvel::testkit {

using Bytes = std::vector<int8_t>;
using Hash = std::array<uint8_t, 32>;

Bytes generate(uint64_t count, uint64_t seed);
// launch_commit over the bytes (whole chunks) with the key.
Hash commit_root(const Bytes& data, const Hash& key);

struct ResidentB {
  Bytes b;
  Hash root;
  int32_t hit_slot;  // after the last rewrite (set to 7 before each one)
};
// B's resident tree built as zq_prepare_a builds it, then one rewrite per nonce.
ResidentB rewrite_resident(const Bytes& b, const Hash& key, const std::vector<uint64_t>& nonces);

std::vector<int8_t> factor_rows(bool side_a, const Hash& key, int32_t rows);
std::vector<uint16_t> index_pairs(bool side_a, const Hash& key, int32_t k);

enum class Fuse { element, eight_columns, shared_row, chosen };
Bytes fuse(Fuse kernel, const Bytes& source, const std::vector<int8_t>& factors, const std::vector<uint16_t>& pairs,
           int32_t rows, int32_t k);

// X and Y from the job key and the roots.
std::array<Hash, 2> derive_seeds(const Hash& job_key, const Hash& root_a, const Hash& root_b);

// A context's noise: plain A and B generated from seed_a and seed_b, keys Y
// and X set, then launch_noise or launch_noise_parallel on stream 0.
struct ContextNoise {
  Bytes a_plain, b_plain, a_noised, b_noised;
};
ContextNoise context_noise(int32_t m, int32_t n, int32_t k, uint64_t seed_a, uint64_t seed_b, const Hash& x,
                           const Hash& y, bool parallel);

}  // namespace norvel::testkit
