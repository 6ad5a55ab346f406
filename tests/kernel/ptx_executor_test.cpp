// The PTX executor on small hand-written kernels: what a synchronisation
// fault looks like (a race, a read before its cp.async lands, a loop that
// never ends) and that an unknown instruction is refused with its line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulated/ptx/executor.hpp"

namespace {

namespace ptx = norvel::emu::ptx;

// A module with one entry `k(.u64 out)` whose body is `body`; 64 threads.
std::string module(const std::string& body) {
  return ".version 8.0\n.target sm_80\n.address_size 64\n"
         ".visible .entry k(.param .u64 out)\n{\n"
         ".reg .pred %p<4>;\n.reg .b32 %r<16>;\n.reg .b64 %rd<8>;\n"
         ".shared .align 16 .b8 buf[256];\n"
         "ld.param.u64 %rd1, [out];\n"
         "mov.u32 %r1, %tid.x;\n"
         "mul.wide.u32 %rd2, %r1, 4;\n"
         "add.s64 %rd3, %rd1, %rd2;\n" +
         body + "ret;\n}\n";
}

// out: a word per thread, then 64 input words 1000, 1001, ...
struct Outcome {
  std::string error;
  std::vector<uint32_t> out;
  ptx::Counters counters;
  Outcome() : out(128, 0xFFFFFFFFu) {
    for (uint32_t i = 0; i < 64; ++i) out[64 + i] = 1000 + i;
  }
};

Outcome run(const std::string& text, uint64_t max_instructions = uint64_t{1} << 31, uint32_t blocks = 1) {
  static std::vector<std::string> texts;  // programs keep views of their text
  texts.push_back(text);
  Outcome r;
  const ptx::Program* p = ptx::load_program(texts.back(), "k", &r.error);
  if (p == nullptr) return r;
  ptx::Launch l;
  l.program = p;
  l.kernel = "k";
  const uint64_t out = reinterpret_cast<uint64_t>(r.out.data());
  l.params.resize(8);
  std::memcpy(l.params.data(), &out, 8);
  l.block.x = 64;
  l.grid.x = blocks;
  l.memory.ranges = {{out, out + r.out.size() * 4}};
  ptx::ExecOptions o;
  o.max_block_instructions = max_instructions;
  const ptx::ExecResult result = ptx::execute(l, o);
  r.error = result.error;
  r.counters = result.counters;
  return r;
}

// Thread t writes t to buf[4 * (t % 32)], then reads the word back: threads
// t and t + 32 share a word.
std::string shared_word(bool barrier) {
  return "mov.u32 %r2, buf;\n"
         "and.b32 %r3, %r1, 31;\n"
         "shl.b32 %r4, %r3, 2;\n"
         "add.s32 %r5, %r2, %r4;\n"
         "setp.lt.u32 %p1, %r1, 32;\n"
         "@%p1 st.shared.u32 [%r5], %r1;\n" +
         std::string(barrier ? "bar.sync 0;\n" : "") +
         "ld.shared.u32 %r6, [%r5];\n"
         "st.global.u32 [%rd3], %r6;\n";
}

TEST(PtxExecutor, SharedWordWrittenByOneThreadAndReadByAnotherNeedsABarrier) {
  const Outcome ordered = run(module(shared_word(true)));
  EXPECT_EQ(ordered.error, "");
  for (uint32_t t = 0; t < 64; ++t) EXPECT_EQ(ordered.out[t], t % 32) << t;

  const Outcome racy = run(module(shared_word(false)));
  EXPECT_NE(racy.error.find("shared-memory race at 0x"), std::string::npos) << racy.error;
  // The store (line 19) and the load (line 20), whichever ran first.
  EXPECT_EQ(racy.error.rfind("kernel k: PTX line ", 0), 0u) << racy.error;
  EXPECT_NE(racy.error.find("PTX line 19"), std::string::npos) << racy.error;
  EXPECT_NE(racy.error.find("PTX line 20"), std::string::npos) << racy.error;
  EXPECT_NE(racy.error.find("with no barrier between"), std::string::npos) << racy.error;
}

// Threads 0..15 each copy input words 4t..4t+3 into their own shared slot
// and read the slot's first word before or after waiting for the copy.
std::string own_copy(bool wait_first) {
  const std::string read = "ld.shared.u32 %r6, [%r5];\nst.global.u32 [%rd3], %r6;\n";
  const std::string wait = "cp.async.commit_group;\ncp.async.wait_group 0;\n";
  return "mov.u32 %r2, buf;\n"
         "and.b32 %r3, %r1, 15;\n"
         "shl.b32 %r4, %r3, 4;\n"
         "add.s32 %r5, %r2, %r4;\n"
         "setp.lt.u32 %p1, %r1, 16;\n"
         "@!%p1 bra $done;\n"
         "cvt.u64.u32 %rd4, %r4;\n"
         "add.s64 %rd5, %rd1, %rd4;\n"
         "add.s64 %rd5, %rd5, 256;\n"
         "cp.async.cg.shared.global.L2::128B [%r5], [%rd5], 16;\n" +
         (wait_first ? wait + read : read + wait) + "$done:\n";
}

TEST(PtxExecutor, CpAsyncLandsOnlyWhenItsGroupIsWaitedFor) {
  const Outcome waited = run(module(own_copy(true)));
  EXPECT_EQ(waited.error, "");
  const Outcome early = run(module(own_copy(false)));
  EXPECT_EQ(early.error, "");
  for (uint32_t t = 0; t < 16; ++t) {
    EXPECT_EQ(waited.out[t], 1000 + 4 * t) << t;
    EXPECT_NE(early.out[t], 1000 + 4 * t) << t;  // the old shared bytes, not the copy
    EXPECT_EQ(early.out[t], early.out[0]) << t;
  }
}

// Registers start at zero in every block, whatever ran before on the same
// host thread: an earlier block of the launch, or a kernel with fewer
// registers whose values sit elsewhere in this one's layout.
TEST(PtxExecutor, EveryBlockStartsWithZeroedRegisters) {
  std::string fill;
  for (int r = 2; r < 16; ++r) fill += "mov.u32 %r" + std::to_string(r) + ", 77;\n";
  ASSERT_EQ(run(module(fill), uint64_t{1} << 31, 64).error, "");
  // Each block adds its unwritten %r30 to the thread's word, then sets it.
  std::string wide = module("atom.global.add.u32 %r10, [%rd3], %r30;\nmov.u32 %r30, 77;\n");
  wide.replace(wide.find("%r<16>"), 6, "%r<40>");
  const Outcome r = run(wide, uint64_t{1} << 31, 64);
  ASSERT_EQ(r.error, "");
  for (uint32_t t = 0; t < 64; ++t) EXPECT_EQ(r.out[t], 0xFFFFFFFFu) << t;
}

TEST(PtxExecutor, UnknownInstructionIsRefusedWithItsLine) {
  const Outcome r = run(module("brev.b32 %r2, %r1;\n"));
  EXPECT_NE(r.error.find("line 14: unknown instruction brev.b32"), std::string::npos) << r.error;
}

TEST(PtxExecutor, LoopThatNeverEndsIsReportedNotLeftToHang) {
  const Outcome r = run(module("$spin:\nbra.uni $spin;\n"), 10000);
  EXPECT_NE(r.error.find("without ending"), std::string::npos) << r.error;
}

TEST(PtxExecutor, CountsInstructionsAndSharedWavefronts) {
  const Outcome r = run(module(shared_word(true)));
  ASSERT_EQ(r.error, "");
  // Two warps: 4 preamble + 6 + bar + ld + st + ret each.
  EXPECT_EQ(r.counters.warp_instructions[size_t(ptx::OpClass::barrier)], 2u);
  EXPECT_EQ(r.counters.thread_instructions, 64u * 14 - 32);  // the guarded store runs for warp 0 only
  // The loads are 32 distinct consecutive words per warp: one wavefront each.
  EXPECT_EQ(r.counters.shared_requests, 3u);
  EXPECT_EQ(r.counters.shared_wavefronts, 3u);
}

}  // namespace
