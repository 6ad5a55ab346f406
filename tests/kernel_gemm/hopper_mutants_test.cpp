// Broken copies of the Hopper kernels, each with one bug of a class that the
// CPU twins cannot see: their source edited and compiled to PTX by the test
// build (tests/kernel_gemm/mutants/), their entries put in place of the
// library's in the sm_90a image. The PTX executor must catch each by a wrong
// result, a race report or a deadlock report. Each case runs in a process of
// its own under NORVEL_EMULATED_EXEC=ptx (a caught bug faults the GPU).
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulated/emulated_device.hpp"
#include "emulated/images.hpp"
#include "include/norvelkernel.h"
#include "main/b_rebuild.hpp"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

const char* const kHopperKernels[] = {"gemm_hopper_tma_bound_g", "gemm_gmma_cta_g"};

// The [begin, end) of the entry whose text starts at `at`.
std::pair<size_t, size_t> entry_at(const std::string& ptx, size_t at) {
  const size_t next = ptx.find("\n.visible .entry ", at + 1);
  return {at, next == std::string::npos ? ptx.size() : next};
}

// Puts each of the mutant's Hopper entries in place of the image's entry of
// the same name; the number replaced.
int splice(std::string& image, const std::string& mutant) {
  int replaced = 0;
  for (size_t at = image.find(".entry "); at != std::string::npos; at = image.find(".entry ", at + 1)) {
    const std::string name = image.substr(at, image.find('(', at) - at);
    bool hopper = false;
    for (const char* k : kHopperKernels) hopper = hopper || name.find(k) != std::string::npos;
    if (!hopper) continue;
    const size_t from = mutant.find(name + "(");
    if (from == std::string::npos) continue;
    const auto [begin, end] = entry_at(image, at);
    const auto [mbegin, mend] = entry_at(mutant, from);
    image.replace(begin, end - begin, mutant.substr(mbegin, mend - mbegin));
    ++replaced;
  }
  return replaced;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Registers the Hopper variant's images with the mutant's kernels in the
// sm_90a PTX; the number of entries replaced.
int install(const char* mutant) {
  const norvel::emu::KernelImage* original = norvel::emu::choose_image("_h100tma", 9, 0);
  const norvel::emu::KernelImage* portable = norvel::emu::choose_image("_h100tma", 10, 0);
  EXPECT_TRUE(original != nullptr && portable != nullptr);
  if (original == nullptr || portable == nullptr) return 0;
  static std::string text;  // the registry keeps views of it for the process
  text = std::string(original->ptx);
  const int replaced =
      splice(text, read_file(std::string(NORVEL_MUTANT_DIR) + "/hopper_" + mutant + "/hopper.ptx"));
  norvel::emu::register_images("_h100tma", {{"sm_90a", "sm_90a", text}, {"compute_90a", "sm_90a", text},
                                            {"compute_90", "sm_90", portable->ptx}});
  return replaced;
}

// How the search of one attempt went against the reference: empty when it
// matched, else the executor's report or what differed.
std::string outcome(const Variant& v, const Attempt& at) {
  Context c(v, at);
  const Best best = best_tile(at.witness, at, rule_for(v));
  const int32_t hit = mine(c, at, best.hash);
  if (std::string report = norvel::emu::last_execution_error(); !report.empty()) return report;
  if (expected_path() == Path::separate) {
    const uint64_t tiles = uint64_t(at.tile_count());
    std::vector<int32_t> words(at.k / 128 * tiles, 0);
    if (zq_get_xored(c.get(), reinterpret_cast<uint32_t*>(words.data())) != 0) return "words not read";
    std::vector<int32_t> expected = norvel::xored_cpu(at.witness, at.layout, at.k);
    for (uint64_t i = 16 * tiles; i < expected.size(); ++i) expected[i] = 0;
    if (words != expected) return "wrong result: transcript words";
  }
  if (hit != expected_hit(best.tile)) return "wrong result: hit " + std::to_string(hit);
  return "";
}

// Without the executor the twins run, which the mutants do not change.
class HopperMutants : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exec = std::getenv("NORVEL_EMULATED_EXEC");
    if (exec == nullptr || std::string(exec) != "ptx") GTEST_SKIP() << "the mutants run under NORVEL_EMULATED_EXEC=ptx";
  }
  static const Attempt& one_block_tile() {
    static const Attempt at = make_attempt(128, 256, 2048, 21);
    return at;
  }
  // The mutant's search of `at` on v's GPU is caught by one of `ways`.
  static void expect_caught(const char* mutant, std::initializer_list<const char*> ways,
                            const Variant& v = kVariants[3], const Attempt& at = one_block_tile()) {
    ASSERT_EQ(install(mutant), 3);
    const std::string got = outcome(v, at);
    EXPECT_FALSE(got.empty()) << "the mutant passed";
    bool named = false;
    for (const char* way : ways) named = named || got.find(way) != std::string::npos;
    EXPECT_TRUE(named) << got;
  }
};

// The splice itself changes nothing: the copy built without an edit passes.
TEST_F(HopperMutants, UnbrokenCopyPasses) {
  ASSERT_EQ(install("unbroken"), 3);
  EXPECT_EQ(outcome(kVariants[3], one_block_tile()), "");
}

TEST_F(HopperMutants, EmptyWaitWithoutTheFlipDeadlocksOnItsBarrier) {
  expect_caught("empty_wait_parity", {"deadlock"});
  EXPECT_NE(norvel::emu::last_execution_error().find("waiting for mbarrier at shared"), std::string::npos);
}

TEST_F(HopperMutants, SwappedTmaCoordinatesGiveAWrongResult) {
  expect_caught("tma_coordinates_swapped", {"wrong result"});
}

TEST_F(HopperMutants, FoldBeforeTheWgmmaWaitGivesAWrongResult) {
  expect_caught("fold_before_wgmma_wait", {"wrong result"});
}

// Only A's bytes announced: the phase completes before B lands (B's copy
// races with the reads), or, as the counts drift, never.
TEST_F(HopperMutants, TransactionBytesShortOfTheBoxesAreCaught) {
  expect_caught("transaction_bytes_short", {"deadlock", "race"});
}

// On a one-multiprocessor GPU the single block walks all 4 block tiles; the
// attempt's best tile lies past the first (see HopperPersistentLoop).
TEST_F(HopperMutants, AccumulatorsCarriedIntoTheNextTileGiveAWrongResult) {
  static const Attempt at = make_attempt(256, 512, 2048, 31);
  expect_caught("accumulators_carried", {"wrong result"}, kHopperOneSm, at);
}

TEST_F(HopperMutants, CtaSliceWaitLeavingTwoGroupsRaces) { expect_caught("cta_slice_wait_two", {"race"}); }

TEST_F(HopperMutants, CtaSliceWaitLeavingOneGroupGivesWrongWords) {
  if (expected_path() != Path::separate) GTEST_SKIP() << "the words are written by the separate path only";
  expect_caught("cta_slice_wait_one", {"wrong result"});
}

}  // namespace
}  // namespace kernel_gemm_test
