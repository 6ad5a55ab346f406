// mbarrier objects: phases, arrivals, transaction counts and the parity wait,
// in the sequences the Hopper kernels use them and in the ISA's error cases.
#include <gtest/gtest.h>

#include "emulated/ptx/mbarrier.hpp"

namespace {

using norvel::emu::ptx::Mbarrier;

Mbarrier init(uint32_t count) {
  std::string error;
  const auto m = Mbarrier::init(count, &error);
  EXPECT_TRUE(m.has_value()) << error;
  return m.value_or(Mbarrier{});
}

TEST(Mbarrier, AFreshBarrierPassesAWaitOnTheParityBeforeIt) {
  const Mbarrier m = init(256);
  EXPECT_TRUE(m.phase_complete(1));
  EXPECT_FALSE(m.phase_complete(0));
}

TEST(Mbarrier, APhaseCompletesWithItsLastArrivalAndStartsOver) {
  Mbarrier m = init(3);
  std::string error;
  for (int phase = 0; phase < 3; ++phase) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(m.phase_complete(uint32_t(phase))) << phase << " " << i;
      ASSERT_TRUE(m.arrive(1, &error)) << error;
    }
    EXPECT_TRUE(m.phase_complete(uint32_t(phase)));
    EXPECT_EQ(m.pending, 3u);
  }
}

// The full barrier of the TMA ring: one arrival with the stage's bytes, then
// the two boxes' completions, in either order relative to the arrival.
TEST(Mbarrier, TransactionBytesHoldThePhaseUntilTheyAllLand) {
  std::string error;
  Mbarrier m = init(1);
  ASSERT_TRUE(m.expect_tx(49152, &error));
  ASSERT_TRUE(m.arrive(1, &error));
  EXPECT_FALSE(m.phase_complete(0));
  ASSERT_TRUE(m.complete_tx(16384, &error));
  EXPECT_FALSE(m.phase_complete(0));
  ASSERT_TRUE(m.complete_tx(32768, &error));
  EXPECT_TRUE(m.phase_complete(0));
  EXPECT_EQ(m.tx, 0);

  // A box that lands before the arrival announces it.
  ASSERT_TRUE(m.complete_tx(16384, &error));
  EXPECT_EQ(m.tx, -16384);
  ASSERT_TRUE(m.expect_tx(49152, &error));
  ASSERT_TRUE(m.arrive(1, &error));
  EXPECT_FALSE(m.phase_complete(1));
  ASSERT_TRUE(m.complete_tx(32768, &error));
  EXPECT_TRUE(m.phase_complete(1));

  // Fewer bytes than announced never complete the phase.
  ASSERT_TRUE(m.expect_tx(49152, &error));
  ASSERT_TRUE(m.arrive(1, &error));
  ASSERT_TRUE(m.complete_tx(16384 + 16384, &error));
  EXPECT_FALSE(m.phase_complete(0));
}

TEST(Mbarrier, TheWordInSharedMemoryHoldsTheWholeState) {
  std::string error;
  Mbarrier m = init(norvel::emu::ptx::kMbarrierMaxCount);
  EXPECT_FALSE(Mbarrier::initialised(0));
  ASSERT_TRUE(m.arrive(5, &error));
  ASSERT_TRUE(m.complete_tx(1000, &error));
  const uint64_t word = m.word();
  ASSERT_TRUE(Mbarrier::initialised(word));
  const Mbarrier back = Mbarrier::from_word(word);
  EXPECT_EQ(back.expected, m.expected);
  EXPECT_EQ(back.pending, m.pending);
  EXPECT_EQ(back.tx, -1000);
  EXPECT_EQ(back.phase, 0u);
}

TEST(Mbarrier, ReportsWhatTheIsaLeavesUndefined) {
  std::string error;
  EXPECT_FALSE(Mbarrier::init(0, &error));
  EXPECT_FALSE(Mbarrier::init(1u << 20, &error));
  Mbarrier m = init(2);
  EXPECT_FALSE(m.arrive(3, &error));
  EXPECT_NE(error.find("pending"), std::string::npos) << error;
  EXPECT_FALSE(m.expect_tx(1u << 20, &error));
  EXPECT_FALSE(m.complete_tx(1u << 20, &error));
}

}  // namespace
