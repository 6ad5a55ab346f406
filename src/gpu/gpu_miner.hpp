// The program's owner of one kernel-library context and its shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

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

  // Mining calls: a hit, none, or the failure of a launch, copy or wait of
  // the call, with the CUDA error the device reports.
  Result<std::optional<Tile>> mine_full_bonly(uint64_t nonce);
  Result<std::optional<Tile>> mine_full(const Key32& job_key, uint64_t seed_a, uint64_t seed_b, const Key32& target);

  // Matrices are passed by address only: A of m*k bytes, B of n*k bytes.
  Result<std::optional<Tile>> mine(const int8_t* a_noised, const int8_t* b_noised, const Key32& search_key,
                                   const Key32& target);
  Result<std::optional<Tile>> mine_gen(const int8_t* a_plain, const int8_t* b_plain, const Key32& jackpot_key,
                                       const Key32& seed_b, const Key32& search_key, const Key32& target);

  // zq_prepare_a: the job's A and B made and kept on the device.
  Result<void> prepare_a(const Key32& job_key, const Key32& target, uint64_t seed);

  // Timed attempts: the hit and each stage's time in milliseconds, 0 where
  // the library could not time a stage.
  std::pair<std::optional<Tile>, std::array<float, 8>> mine_full_profile(const Key32& job_key, uint64_t seed_a,
                                                                         uint64_t seed_b, const Key32& target);
  std::pair<std::optional<Tile>, std::array<float, 12>> mine_full_bonly_profile(uint64_t nonce);

  // Read-backs allocate fresh buffers; a failed gen_noised leaves zero bytes.
  std::pair<std::vector<int8_t>, std::vector<int8_t>> gen_noised(const int8_t* a_plain, const int8_t* b_plain,
                                                                 const Key32& jackpot_key, const Key32& seed_b);
  Result<std::pair<std::vector<int8_t>, std::vector<int8_t>>> get_plain();
  // The plain A alone (m*k bytes), which a resident job keeps unchanged.
  Result<std::vector<int8_t>> get_plain_a();
  // The transcript words of the last separate search: (k / 128) x
  // n_row_tiles x n_col_tiles, slice first, then row tile, then column tile.
  // The library writes the words of the context's own tile grid, so another
  // row tile count is a broken invariant rather than an overrun buffer.
  std::vector<int32_t> get_xored_with_shape(uint64_t n_row_tiles);

 private:
  GpuMiner(ZqHandle* h, int32_t device, uint64_t m, uint64_t n, uint64_t k, uint64_t n_row_tiles,
           uint64_t n_col_tiles)
      : handle_(h), device_(device), m_(m), n_(n), k_(k), n_row_tiles_(n_row_tiles), n_col_tiles_(n_col_tiles) {}

  // "{call} failed (device {})" with the CUDA error: `status` when the call
  // returned one, otherwise what the device reports.
  Error failure(const char* call, int32_t status) const;
  Result<std::optional<Tile>> hit_or_failure(const char* call, int32_t hit) const;

  ZqHandle* handle_ = nullptr;
  int32_t device_ = 0;
  uint64_t m_ = 0, n_ = 0, k_ = 0, n_row_tiles_ = 0, n_col_tiles_ = 0;
};

}  // namespace norvel::gpu
