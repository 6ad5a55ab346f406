// The program's owner of one kernel-library context and its shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/error.hpp"

struct ZqHandle;

namespace norvel {
struct Layout;
}

namespace norvel::gpu {

using Key32 = std::array<uint8_t, 32>;
using Tile = std::pair<uint64_t, uint64_t>;  // (row tile, column tile)

// A library hit index as a tile: none when negative.
std::optional<Tile> tile_of_hit(int32_t hit, uint64_t n_col_tiles);

class GpuMiner {
 public:
  // Fails with "zq_init failed (device {})"; a layout whose maps do not
  // have M and N entries is a broken invariant.
  static Result<GpuMiner> create(int32_t device, uint64_t m, uint64_t n, uint64_t k, const Layout& layout);

  GpuMiner(GpuMiner&& o) noexcept;
  GpuMiner& operator=(GpuMiner&& o) noexcept;
  GpuMiner(const GpuMiner&) = delete;
  GpuMiner& operator=(const GpuMiner&) = delete;
  ~GpuMiner();  // zq_free, exactly once

  ZqHandle* handle() const { return handle_; }
  uint64_t m() const { return m_; }
  uint64_t n() const { return n_; }
  uint64_t k() const { return k_; }
  uint64_t n_col_tiles() const { return n_col_tiles_; }

  std::optional<Tile> mine_full_bonly(uint64_t nonce);
  std::optional<Tile> mine_full(const Key32& job_key, uint64_t seed_a, uint64_t seed_b, const Key32& target);

  // Plain A and B read back from the device; zero bytes when it failed.
  std::pair<std::vector<int8_t>, std::vector<int8_t>> get_plain();

 private:
  GpuMiner(ZqHandle* h, uint64_t m, uint64_t n, uint64_t k, uint64_t n_col_tiles)
      : handle_(h), m_(m), n_(n), k_(k), n_col_tiles_(n_col_tiles) {}

  ZqHandle* handle_ = nullptr;
  uint64_t m_ = 0, n_ = 0, k_ = 0, n_col_tiles_ = 0;
};

}  // namespace norvel::gpu
