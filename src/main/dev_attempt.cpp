#include "main/dev_attempt.hpp"

#include <random>

#include "main/job.hpp"
#include "main/layout.hpp"

namespace norvel {

RandomBytes os_seeded_random() {
  std::random_device os;
  std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size()) {
      uint64_t word = (*engine)();
      for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
  };
}

Witness dev_witness(DevRig& rig, const Job& job, bool with_noise) {
  return gen_witness(rig.random, rig.m, rig.n, rig.k, job, with_noise);
}

Result<std::optional<gpu::Tile>> host_search(DevRig& rig, const Witness& w, const Job& job) {
  if (rig.mode == DevMode::cpu) {
    std::optional<TileIndex> tile = search_cpu(w, job, *rig.layout, rig.k);
    if (!tile) return std::optional<gpu::Tile>();
    return std::optional<gpu::Tile>(gpu::Tile{tile->row_tile, tile->col_tile});
  }
  const gpu::Key32 target = job.scaled_target.to_le_bytes();
  if (rig.mode == DevMode::host_noise)
    return rig.miner->mine(w.a_noised.data(), w.b_noised.data(), w.jackpot_key, target);
  return rig.miner->mine_gen(w.a_plain.data(), w.b_plain.data(), w.jackpot_key, w.seed_b, w.jackpot_key, target);
}

}  // namespace norvel
