// Broken copies of the Hopper kernels, made for the test from their PTX: each
// carries one bug of a class that the CPU twins cannot see, and the PTX
// executor must catch it by a wrong result, a race report or a deadlock
// report. Each case runs in a process of its own under
// NORVEL_EMULATED_EXEC=ptx (a caught bug faults the emulated GPU).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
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

constexpr char kTmaKernel[] = "gemm_hopper_tma_bound_g";
constexpr char kCtaKernel[] = "gemm_gmma_cta_g";

// The [begin, end) of every entry whose name contains `kernel`.
std::vector<std::pair<size_t, size_t>> entries(const std::string& ptx, const char* kernel) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = ptx.find(".entry "); at != std::string::npos;) {
    const size_t next = ptx.find(".entry ", at + 1);
    const size_t name_end = ptx.find('(', at);
    if (ptx.substr(at, name_end - at).find(kernel) != std::string::npos)
      out.emplace_back(at, next == std::string::npos ? ptx.size() : next);
    at = next;
  }
  return out;
}

// Applies `edit` to each entry of `kernel`; the edit returns how many places it changed.
template <class Edit>
int edit_entries(std::string& ptx, const char* kernel, Edit edit) {
  int changed = 0;
  const auto found = entries(ptx, kernel);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::string body = ptx.substr(it->first, it->second - it->first);
    changed += edit(body);
    ptx.replace(it->first, it->second - it->first, body);
  }
  return changed;
}

int replace_all(std::string& text, const std::regex& pattern, const std::string& with) {
  const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
  text = std::regex_replace(text, pattern, with);
  return int(n);
}

// The producer waits on the empty barriers (the ring's second half of
// mbarrier words) with the phase itself instead of phase ^ 1.
int drop_empty_wait_flip(std::string& body) {
  std::vector<std::string> empty_regs;
  const std::regex address(R"(add\.s32 (%r\d+), %r\d+, 1966(40|48|56|64);)");
  for (auto m = std::sregex_iterator(body.begin(), body.end(), address); m != std::sregex_iterator(); ++m)
    empty_regs.push_back((*m)[1]);
  body.insert(body.find("{\n") + 2, ".reg .b32 %mutant_parity;\n");
  int n = 0;
  for (const std::string& r : empty_regs) {
    const std::regex wait("(mbarrier\\.try_wait\\.parity\\.shared::cta\\.b64 P1, \\[" + r + "\\], )(%r\\d+);");
    n += replace_all(body, wait, "xor.b32 %mutant_parity, $2, 1;\n$1%mutant_parity;");
  }
  return n;
}

// The tensor copies get their coordinates (K, row) the other way round.
int swap_tma_coordinates(std::string& body) {
  return replace_all(body, std::regex(R"((cp\.async\.bulk\.tensor\.2d[^\[]*\[%r\d+\], \[%rd\d+, \{)(%r\d+), (%r\d+)\})"),
                     "$1$3, $2}");
}

// Each stage's fold of the accumulators runs before the wgmma wait.
int fold_before_wait(std::string& body) {
  const std::string wait = "wgmma.wait_group.sync.aligned 0;\n";
  int n = 0;
  for (size_t at = body.find(wait); at != std::string::npos; at = body.find(wait, at + 1)) {
    const size_t first = body.find("\nxor.b32 ", at);
    if (first == std::string::npos) break;
    size_t last = first + 1;
    while (body.compare(last, 8, "xor.b32 ") == 0) last = body.find('\n', last) + 1;
    const std::string fold = body.substr(first + 1, last - first - 1);
    body.erase(first + 1, last - first - 1);
    body.insert(at, fold);
    at += fold.size();
    ++n;
  }
  return n;
}

// The full barrier expects the bytes of the A box only.
int short_transaction_count(std::string& body) {
  const std::string from = ", 49152;\n", to = ", 16384;\n";
  int n = 0;
  for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + 1)) {
    if (body.compare(body.rfind('\n', at) + 1, 8, "mov.u32 ") != 0) continue;
    body.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

// The CTA kernel's slice wait lets two groups stay in flight: the stage the
// older one reads is loaded again under it.
int cta_stage_reloaded_under_a_pending_wgmma(std::string& body) {
  const std::string wait = "wgmma.wait_group.sync.aligned 0;";
  const size_t at = body.find(wait);
  if (at == std::string::npos) return 0;
  body.replace(at, wait.size(), "wgmma.wait_group.sync.aligned 2;");
  return 1;
}

// The CTA kernel folds a slice with its last group still in flight.
int cta_fold_before_last_group(std::string& body) {
  const std::string wait = "wgmma.wait_group.sync.aligned 0;";
  const size_t at = body.find(wait);
  if (at == std::string::npos) return 0;
  body.replace(at, wait.size(), "wgmma.wait_group.sync.aligned 1;");
  return 1;
}

// The mutated text stays for the process: the images point into it.
std::string& mutated_text() {
  static std::string text;
  return text;
}

// Registers the Hopper variant's images with the sm_90a PTX edited.
template <class Edit>
int install(const char* kernel, Edit edit) {
  const norvel::emu::KernelImage* original = norvel::emu::choose_image("_h100tma", 9, 0);
  EXPECT_NE(original, nullptr);
  if (original == nullptr) return 0;
  const norvel::emu::KernelImage* portable = norvel::emu::choose_image("_h100tma", 10, 0);
  std::string& text = mutated_text();
  text = std::string(original->ptx);
  const int changed = edit_entries(text, kernel, edit);
  norvel::emu::register_images("_h100tma", {{"sm_90a", "sm_90a", text}, {"compute_90a", "sm_90a", text},
                                            {"compute_90", "sm_90", portable->ptx}});
  return changed;
}

int32_t mine(const Context& c, const Attempt& at, const norvel::U256& target) {
  const auto t = le_bytes(target);
  return zq_mine(c.get(), at.witness.a_noised.data(), at.witness.b_noised.data(), at.witness.jackpot_key.data(),
                 t.data());
}

// What the mutant's search gave against the reference, and how it was caught.
std::string outcome(const Attempt& at) {
  Context c(kVariants[3], at);
  if (c.get() == nullptr) return "no context";
  const Best best = best_tile(at.witness, at, rule_for(kVariants[3]));
  const int32_t hit = mine(c, at, best.hash);
  const std::string error = norvel::emu::last_execution_error();
  if (!error.empty()) return error;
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

void expect_caught(const std::string& got, const char* by) {
  EXPECT_FALSE(got.empty()) << "the mutant passed";
  EXPECT_NE(got.find(by), std::string::npos) << got;
}

const Attempt& attempt() {
  static const Attempt at = make_attempt(128, 256, 2048, 21);
  return at;
}

// Without the executor the twins run, which the mutants do not change.
class HopperMutants : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exec = std::getenv("NORVEL_EMULATED_EXEC");
    if (exec == nullptr || std::string(exec) != "ptx") GTEST_SKIP() << "the mutants run under NORVEL_EMULATED_EXEC=ptx";
  }
};

// The edit mechanism itself leaves a working kernel: the unchanged text passes.
TEST_F(HopperMutants, UnchangedTextPasses) {
  install(kTmaKernel, [](std::string&) { return 0; });
  EXPECT_EQ(outcome(attempt()), "");
}

TEST_F(HopperMutants, DroppedFlipOnTheEmptyWaitDeadlocks) {
  ASSERT_EQ(install(kTmaKernel, drop_empty_wait_flip), 16);  // one wait per stage
  const std::string got = outcome(attempt());
  expect_caught(got, "deadlock");
  EXPECT_NE(got.find("mbarrier at shared"), std::string::npos) << got;
}

TEST_F(HopperMutants, SwappedTmaCoordinatesGiveAWrongResult) {
  ASSERT_EQ(install(kTmaKernel, swap_tma_coordinates), 32);
  expect_caught(outcome(attempt()), "wrong result");
}

TEST_F(HopperMutants, FoldBeforeTheWgmmaWaitGivesAWrongResult) {
  ASSERT_EQ(install(kTmaKernel, fold_before_wait), 16);
  expect_caught(outcome(attempt()), "wrong result");
}

TEST_F(HopperMutants, ShortTransactionCountIsCaught) {
  ASSERT_EQ(install(kTmaKernel, short_transaction_count), 1);
  const std::string got = outcome(attempt());
  EXPECT_FALSE(got.empty()) << "the mutant passed";
  EXPECT_TRUE(got.find("race") != std::string::npos || got.find("deadlock") != std::string::npos ||
              got.find("wrong result") != std::string::npos)
      << got;
}

TEST_F(HopperMutants, CtaStageReloadedUnderAPendingWgmmaRaces) {
  ASSERT_EQ(install(kCtaKernel, cta_stage_reloaded_under_a_pending_wgmma), 2);
  expect_caught(outcome(attempt()), "race");
}

TEST_F(HopperMutants, CtaFoldBeforeTheLastGroupGivesWrongWords) {
  if (expected_path() != Path::separate) GTEST_SKIP() << "the words are written by the separate path only";
  ASSERT_EQ(install(kCtaKernel, cta_fold_before_last_group), 2);
  expect_caught(outcome(attempt()), "wrong result");
}

}  // namespace
}  // namespace kernel_gemm_test
