// The Hopper variant's persistent fused search: the grid it launches, the
// launch attributes it passes, and its blocks walking more block tiles than
// there are blocks (each block then reuses its barriers and ring slots for
// tile after tile).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "include/norvelkernel.h"
#include "kernel_records.hpp"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

constexpr char kPersistentKernel[] = "gemm_hopper_tma_bound_g";
constexpr char kCtasVariable[] = "NORVEL_HOPPER_TMA_PERSISTENT_CTAS_PER_SM";

void set_ctas(const char* value) {
  if (value == nullptr) {
    unsetenv(kCtasVariable);
  } else {
    setenv(kCtasVariable, value, 1);
  }
}

// The last launch of the persistent kernel on the device.
std::optional<norvel::dev::LaunchConfig> persistent_launch(int device) {
  const std::vector<norvel::emu::KernelRecord> records = kernel_records(device, kPersistentKernel);
  if (records.size() != 1 || records[0].launches == 0) return std::nullopt;
  return records[0].last_launch;
}

// The persistent kernel's number of a hit tile's block tile (row blocks
// vary fastest): 64 row tiles per 128 rows, 4 column tiles per 256 columns.
uint64_t block_tile_of(const Attempt& at, int32_t tile) {
  const uint64_t row_tile = uint64_t(tile) / at.layout.n_col_tiles, col_tile = uint64_t(tile) % at.layout.n_col_tiles;
  return row_tile / 64 + col_tile / 4 * (at.m / 128);
}

class HopperPersistent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (expected_path() != Path::fused) GTEST_SKIP() << "the persistent kernel is the fused search's";
  }
  void TearDown() override { unsetenv(kCtasVariable); }
};

using HopperPersistentGrid = HopperPersistent;

// Blocks = the variable's positive leading number (else 1) x the GPU's
// multiprocessors, read at every launch; each launch carries a cluster of
// one block and allows programmatic serialisation. The hit is the same for
// every grid.
TEST_F(HopperPersistentGrid, FollowsTheVariableAndCarriesBothAttributes) {
  const Attempt at = make_attempt(256, 512, 2048, 9);
  const Best best = best_tile(at.witness, at, rule_for(kVariants[3]));
  Context h100(kVariants[3], at), two_sms(kHopperTwoSms, at);
  const struct {
    const Context& ctx;
    int device;
    const char* ctas;
    uint32_t blocks;
  } cases[] = {
      {h100, kVariants[3].device, nullptr, 132}, {h100, kVariants[3].device, "2", 264},
      {two_sms, kHopperTwoSms.device, nullptr, 2}, {two_sms, kHopperTwoSms.device, "2", 4},
      {two_sms, kHopperTwoSms.device, "0", 2}, {two_sms, kHopperTwoSms.device, "x", 2},
  };
  for (const auto& c : cases) {
    const std::string what = std::string("device ") + std::to_string(c.device) + ", " + (c.ctas ? c.ctas : "unset");
    set_ctas(c.ctas);
    EXPECT_EQ(mine(c.ctx, at, best.hash), best.tile) << what;
    const std::optional<norvel::dev::LaunchConfig> launch = persistent_launch(c.device);
    ASSERT_TRUE(launch.has_value()) << what;
    EXPECT_EQ(launch->grid.x, c.blocks) << what;
    EXPECT_EQ(launch->grid.y * launch->grid.z, 1u) << what;
    ASSERT_TRUE(launch->cluster.has_value()) << what;
    EXPECT_EQ(std::make_tuple(launch->cluster->x, launch->cluster->y, launch->cluster->z), std::make_tuple(1u, 1u, 1u))
        << what;
    EXPECT_TRUE(launch->programmatic_serialization) << what;
  }
}

// A one-multiprocessor GPU: 4 and 16 block tiles over 1 or 2 blocks, so
// every block takes 2 to 16 turns of its tile loop. Each attempt's best
// tile lies past the first turn of its block, so it is found only when the
// loop went on with the right tiles, barrier phases and ring slots.
struct LoopCase {
  uint64_t m, n, seed;
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.m << "x" << c.n << ", seed " << c.seed; }

class HopperPersistentLoop : public HopperPersistent, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(HopperPersistentLoop, BlocksWalkingSeveralTilesFindTheReferenceTile) {
  const LoopCase& lc = GetParam();
  const Attempt at = make_attempt(lc.m, lc.n, 2048, lc.seed);
  const Best best = best_tile(at.witness, at, rule_for(kHopperOneSm));
  Context c(kHopperOneSm, at);
  for (const char* ctas : {static_cast<const char*>(nullptr), "2"}) {
    const uint32_t blocks = ctas == nullptr ? 1 : 2;
    SCOPED_TRACE(std::to_string(blocks) + " block(s)");
    set_ctas(ctas);
    ASSERT_GE(block_tile_of(at, best.tile), blocks) << "the best tile lies in a block's first turn";
    EXPECT_EQ(mine(c, at, best.hash), best.tile);
    EXPECT_EQ(mine(c, at, minus_one(best.hash)), -1);
    const std::optional<norvel::dev::LaunchConfig> launch = persistent_launch(kHopperOneSm.device);
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(launch->grid.x, blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(OneSm, HopperPersistentLoop,
                         ::testing::Values(LoopCase{256, 512, 31}, LoopCase{512, 1024, 32}),
                         [](const auto& info) {
                           return std::to_string(info.param.m / 128 * (info.param.n / 256)) + "_block_tiles";
                         });

}  // namespace
}  // namespace kernel_gemm_test
