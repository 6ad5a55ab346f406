#include "digest.hpp"

#include <blake3.h>

namespace norvel_blake3 {

Hash32 blake3_digest(std::span<const uint8_t> data, const std::optional<Hash32>& key) {
  blake3_hasher h;
  if (key)
    blake3_hasher_init_keyed(&h, key->data());
  else
    blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace norvel_blake3
