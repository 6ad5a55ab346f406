#include "gpu/gpu_miner.hpp"

#include "gpu/cuda_queries.hpp"
#include "main/layout.hpp"
#include "include/norvelkernel.h"

namespace norvel::gpu {

namespace {
constexpr int32_t kCallFailed = -2;  // a mining call whose launch, copy or wait failed
}

std::optional<Tile> tile_of_hit(int32_t hit, uint64_t n_col_tiles) {
  if (hit < 0) return std::nullopt;
  auto h = static_cast<uint64_t>(hit);
  return Tile{h / n_col_tiles, h % n_col_tiles};
}

Result<GpuMiner> GpuMiner::create(int32_t device, uint64_t m, uint64_t n, uint64_t k, const Layout& layout) {
  NORVEL_INVARIANT(layout.ro2ri.size() == m, "ro2ri must have length M");
  NORVEL_INVARIANT(layout.co2ci.size() == n, "co2ci must have length N");
  ZqHandle* h = zq_init(device, static_cast<int32_t>(m), static_cast<int32_t>(n), static_cast<int32_t>(k),
                        static_cast<int32_t>(layout.n_row_tiles), static_cast<int32_t>(layout.n_col_tiles),
                        layout.ro2ri.data(), layout.co2ci.data());
  if (!h) return Error::fmt("zq_init failed (device {})", device);
  return GpuMiner(h, device, m, n, k, layout.n_row_tiles, layout.n_col_tiles);
}

GpuMiner::GpuMiner(GpuMiner&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      device_(o.device_),
      m_(o.m_),
      n_(o.n_),
      k_(o.k_),
      n_row_tiles_(o.n_row_tiles_),
      n_col_tiles_(o.n_col_tiles_) {}

GpuMiner& GpuMiner::operator=(GpuMiner&& o) noexcept {
  if (this != &o) {
    if (handle_) zq_free(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    device_ = o.device_;
    m_ = o.m_;
    n_ = o.n_;
    k_ = o.k_;
    n_row_tiles_ = o.n_row_tiles_;
    n_col_tiles_ = o.n_col_tiles_;
  }
  return *this;
}

GpuMiner::~GpuMiner() {
  if (handle_) zq_free(handle_);
}

Error GpuMiner::failure(const char* call, int32_t status) const {
  const int reported = status != 0 ? status : device_status(device_);
  Error cause = reported != 0 ? Error::fmt("CUDA error {}: {}", reported, error_text(reported))
                              : Error("a launch, copy or wait failed");
  return std::move(cause).context(fmt::format("{} failed (device {})", call, device_));
}

Result<std::optional<Tile>> GpuMiner::hit_or_failure(const char* call, int32_t hit) const {
  if (hit == kCallFailed) return failure(call, 0);
  return tile_of_hit(hit, n_col_tiles_);
}

Result<std::optional<Tile>> GpuMiner::mine_full_bonly(uint64_t nonce) {
  return hit_or_failure("zq_mine_full_bonly", zq_mine_full_bonly(handle_, nonce));
}

Result<std::optional<Tile>> GpuMiner::mine_full(const Key32& job_key, uint64_t seed_a, uint64_t seed_b,
                                                const Key32& target) {
  return hit_or_failure("zq_mine_full", zq_mine_full(handle_, job_key.data(), seed_a, seed_b, target.data()));
}

Result<std::optional<Tile>> GpuMiner::mine(const int8_t* a_noised, const int8_t* b_noised, const Key32& search_key,
                                           const Key32& target) {
  return hit_or_failure("zq_mine", zq_mine(handle_, a_noised, b_noised, search_key.data(), target.data()));
}

Result<std::optional<Tile>> GpuMiner::mine_gen(const int8_t* a_plain, const int8_t* b_plain,
                                               const Key32& jackpot_key, const Key32& seed_b,
                                               const Key32& search_key, const Key32& target) {
  return hit_or_failure("zq_mine_gen", zq_mine_gen(handle_, a_plain, b_plain, jackpot_key.data(), seed_b.data(),
                                                   search_key.data(), target.data()));
}

Result<void> GpuMiner::prepare_a(const Key32& job_key, const Key32& target, uint64_t seed) {
  if (int32_t s = zq_prepare_a(handle_, job_key.data(), target.data(), seed)) return failure("zq_prepare_a", s);
  return {};
}

std::pair<std::optional<Tile>, std::array<float, 8>> GpuMiner::mine_full_profile(const Key32& job_key,
                                                                                   uint64_t seed_a, uint64_t seed_b,
                                                                                   const Key32& target) {
  std::array<float, 8> ms{};
  const int32_t hit = zq_mine_full_profile(handle_, job_key.data(), seed_a, seed_b, target.data(), ms.data());
  return {tile_of_hit(hit, n_col_tiles_), ms};
}

std::pair<std::optional<Tile>, std::array<float, 12>> GpuMiner::mine_full_bonly_profile(uint64_t nonce) {
  std::array<float, 12> ms{};
  const int32_t hit = zq_mine_full_bonly_profile(handle_, nonce, ms.data());
  return {tile_of_hit(hit, n_col_tiles_), ms};
}

std::pair<std::vector<int8_t>, std::vector<int8_t>> GpuMiner::gen_noised(const int8_t* a_plain, const int8_t* b_plain,
                                                                         const Key32& jackpot_key,
                                                                         const Key32& seed_b) {
  std::vector<int8_t> a(m_ * k_, 0), b(n_ * k_, 0);
  zq_gen_noised(handle_, a_plain, b_plain, jackpot_key.data(), seed_b.data(), a.data(), b.data());
  return {std::move(a), std::move(b)};
}

std::vector<int32_t> GpuMiner::get_xored_with_shape(uint64_t n_row_tiles) {
  NORVEL_INVARIANT(n_row_tiles == n_row_tiles_, "get_xored_with_shape: n_row_tiles of another tile grid");
  std::vector<uint32_t> words((k_ / 128) * n_row_tiles * n_col_tiles_, 0);
  zq_get_xored(handle_, words.data());
  return {words.begin(), words.end()};
}

Result<std::pair<std::vector<int8_t>, std::vector<int8_t>>> GpuMiner::get_plain() {
  std::vector<int8_t> a(m_ * k_, 0), b(n_ * k_, 0);
  if (int32_t s = zq_get_plain(handle_, a.data(), b.data())) return failure("zq_get_plain", s);
  return std::pair{std::move(a), std::move(b)};
}

Result<std::vector<int8_t>> GpuMiner::get_plain_a() {
  std::vector<int8_t> a(m_ * k_, 0);
  if (int32_t s = zq_get_plain(handle_, a.data(), nullptr)) return failure("zq_get_plain", s);
  return a;
}

}  // namespace norvel::gpu
