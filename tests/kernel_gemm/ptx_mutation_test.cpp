// Broken copies of gemm_g run in place of the sm89 image's under the PTX
// executor (NORVEL_EMULATED_EXEC=ptx): each must be caught by a wrong hit, a
// race report or a deadlock report, where the CPU twins see nothing. Two are
// edits of the image's PTX; three are edits of its source that the build
// compiles to PTX (tests/kernel_gemm/mutants/). The unbroken image finds the
// reference's tile with no report. A caught kernel leaves the device
// faulted, so each case runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emulated/emulated_device.hpp"
#include "emulated/images.hpp"
#include "search_cases.hpp"
#include "variant_context.hpp"

namespace kernel_gemm_test {
namespace {

namespace emu = norvel::emu;

constexpr std::string_view kGemmEntry = ".entry _ZN6norvel4gemm12variant_sm896gemm_g";

// Applies edit to the text of every gemm_g entry; the number of entries edited.
template <typename Edit>
int edit_gemm_entries(std::string* text, Edit edit) {
  int edited = 0;
  for (size_t at = text->find(kGemmEntry); at != std::string::npos; at = text->find(kGemmEntry, at + 1)) {
    size_t end = text->find("\n.visible .entry", at + 1);
    if (end == std::string::npos) end = text->size();
    std::string body = text->substr(at, end - at);
    if (edit(&body)) ++edited;
    text->replace(at, end - at, body);
  }
  return edited;
}

// The main loop's wait is the entry's second `cp.async.wait_group`.
size_t main_loop_wait(const std::string& body) {
  const size_t first = body.find("cp.async.wait_group");
  return first == std::string::npos ? first : body.find("cp.async.wait_group", first + 1);
}

// Each wait leaves one more group in flight: the stage read next has not landed.
bool wait_one_group_late(std::string* body) {
  const size_t at = main_loop_wait(*body);
  if (at == std::string::npos) return false;
  const size_t count = body->find_first_of("0123456789", at);
  body->at(count) = char(body->at(count) + 1);
  return true;
}

// The barrier after the main loop's wait is gone.
bool drop_main_loop_barrier(std::string* body) {
  const size_t at = main_loop_wait(*body);
  const size_t bar = at == std::string::npos ? at : body->find("bar.sync 0;", at);
  if (bar == std::string::npos) return false;
  body->erase(bar, std::string_view("bar.sync 0;").size());
  return true;
}

// Runs the search of a fresh attempt on the sm89 GPU with the image's PTX
// edited; the hit found (-2 for a faulted call).
struct Outcome {
  int32_t hit = -2, expected = -1;
  std::string report;
};

template <typename Edit>
Outcome run_with(Edit edit, int* edited) {
  const emu::KernelImage* original = emu::choose_image("_sm89", 8, 9);
  EXPECT_NE(original, nullptr);
  static std::string text;  // the registry keeps views of it for the process
  text = std::string(original->ptx);
  *edited = edit_gemm_entries(&text, edit);
  emu::register_images("_sm89", {emu::KernelImage{"sm_89", "sm_89", text}, emu::KernelImage{"compute_89", "sm_89", text}});
  const Attempt at = make_attempt(128, 256, 2048, 7);
  const Variant& sm89 = kVariants[0];
  Context c(sm89, at);
  EXPECT_NE(c.get(), nullptr);
  const Best best = best_tile(at.witness, at, rule_for(sm89));
  const auto target = le_bytes(best.hash);
  Outcome out;
  out.expected = expected_hit(best.tile);
  out.hit = zq_mine(c.get(), at.witness.a_noised.data(), at.witness.b_noised.data(), at.witness.jackpot_key.data(),
                    target.data());
  out.report = emu::last_execution_error();
  return out;
}

void expect_caught(const Outcome& o) {
  const bool reported = o.report.find("race") != std::string::npos || o.report.find("deadlock") != std::string::npos;
  EXPECT_TRUE(o.hit != o.expected || reported) << "the broken kernel found tile " << o.hit << " with no report";
  if (o.hit == -2) {
    EXPECT_TRUE(reported) << "faulted for another reason: " << o.report;
  }
}

// Replaces each gemm_g entry of the image by the mutant's entry of that name.
bool splice_mutant(std::string* body, const std::string& mutant) {
  const size_t name_end = body->find('(');
  const std::string name = body->substr(0, name_end);
  const size_t at = mutant.find(name + "(");
  if (at == std::string::npos) return false;
  size_t end = mutant.find("\n.visible .entry", at + 1);
  if (end == std::string::npos) end = mutant.size();
  *body = mutant.substr(at, end - at);
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PtxMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptx_mode()) GTEST_SKIP() << "the twins run; the mutations are of the device code";
  }
};

TEST_F(PtxMutation, UnbrokenKernelFindsTheReferenceTileWithoutReport) {
  int edited = 0;
  const Outcome o = run_with([](std::string*) { return true; }, &edited);
  EXPECT_EQ(edited, 3);  // the three instantiations of gemm_g
  EXPECT_EQ(o.hit, o.expected);
  EXPECT_EQ(o.report, "");
}

TEST_F(PtxMutation, WaitOneGroupLateIsCaught) {
  int edited = 0;
  const Outcome o = run_with(wait_one_group_late, &edited);
  ASSERT_EQ(edited, 3);
  expect_caught(o);
}

TEST_F(PtxMutation, MissingMainLoopBarrierIsCaught) {
  int edited = 0;
  const Outcome o = run_with(drop_main_loop_barrier, &edited);
  ASSERT_EQ(edited, 3);
  expect_caught(o);
}


std::string mutant_ptx(const std::string& name) {
  return read_file(std::string(NORVEL_MUTANT_DIR) + "/" + name + "/gemm_g.ptx");
}

// The splice itself changes nothing: the source copy built without an edit
// finds the reference's tile.
TEST_F(PtxMutation, UnbrokenSourceCopyFindsTheReferenceTile) {
  const std::string copy = mutant_ptx("unbroken");
  int edited = 0;
  const Outcome o = run_with([&](std::string* body) { return splice_mutant(body, copy); }, &edited);
  EXPECT_EQ(edited, 3);
  EXPECT_EQ(o.hit, o.expected);
  EXPECT_EQ(o.report, "");
}

class PtxSourceMutation : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!ptx_mode()) GTEST_SKIP() << "the twins run; the mutations are of the device code";
  }
};

TEST_P(PtxSourceMutation, IsCaught) {
  const std::string mutant = mutant_ptx(GetParam());
  ASSERT_NE(mutant.find(kGemmEntry), std::string::npos) << "no gemm_g in the mutant's PTX";
  int edited = 0;
  const Outcome o = run_with([&](std::string* body) { return splice_mutant(body, mutant); }, &edited);
  ASSERT_EQ(edited, 3);
  expect_caught(o);
}

INSTANTIATE_TEST_SUITE_P(SourceMutants, PtxSourceMutation,
                         ::testing::Values("stage_rotation", "fold_before_second_mma", "accum_modes_swapped"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kernel_gemm_test
