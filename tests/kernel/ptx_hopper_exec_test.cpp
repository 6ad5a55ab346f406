// The Hopper instructions in the PTX executor on a small hand-written kernel:
// one warpgroup loads a 64 x 32 tile of A and a 16 x 32 tile of B by tensor
// copy, waits on their mbarrier and multiplies them with one wgmma. The
// unbroken kernel gives the int32 product and M*N*K tensor-core
// multiply-adds; a missing wait, a wrong transaction count and a write under
// a pending wgmma are a wrong result, a deadlock and a race.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emulated/ptx/executor.hpp"
#include "emulated/ptx/tensor_map.hpp"
#include "emulated/ptx/wgmma.hpp"

namespace {

namespace ptx = norvel::emu::ptx;

constexpr int kN = 16;
constexpr int kRegs = kN / 2;

struct Parts {
  std::string expect_bytes = "2560";  // the two boxes: 64 x 32 + 16 x 32
  std::string wait_parity = "0";
  std::string between;                // between the wgmma's commit and its wait
  std::string wait = "wgmma.wait_group.sync.aligned 0;\n";
  std::string after;                  // after the stores of the results
};

// A at shared 0, B at 2048 (rows of 32 bytes, 32-byte swizzle: 256 bytes per
// 8 rows), the mbarrier at 4096.
std::string module(const Parts& p) {
  std::string accum, stores;
  for (int i = 0; i < kRegs; ++i) {
    accum += (i ? ", " : "") + std::string("%d") + std::to_string(i);
    stores += "st.global.u32 [%rd3+" + std::to_string(4 * i) + "], %d" + std::to_string(i) + ";\n";
  }
  return ".version 8.0\n.target sm_90a\n.address_size 64\n"
         ".visible .entry k(.param .u64 out, .param .align 64 .b8 map_a[128], .param .align 64 .b8 map_b[128])\n{\n"
         ".reg .pred %p<4>;\n.reg .b32 %r<16>;\n.reg .b32 %d<" + std::to_string(kRegs) + ">;\n.reg .b64 %rd<16>;\n"
         ".shared .align 1024 .b8 smem[4160];\n"
         "ld.param.u64 %rd1, [out];\n"
         "mov.u32 %r1, %tid.x;\n"
         "mul.wide.u32 %rd2, %r1, " + std::to_string(4 * kRegs) + ";\n"
         "add.s64 %rd3, %rd1, %rd2;\n"
         "mov.u32 %r2, smem;\n"
         "add.s32 %r3, %r2, 4096;\n"
         "setp.ne.s32 %p1, %r1, 0;\n"
         "@%p1 bra $ready;\n"
         "mbarrier.init.shared::cta.b64 [%r3], 1;\n"
         "fence.mbarrier_init.release.cluster;\n"
         "$ready:\n"
         "bar.sync 0;\n"
         "setp.ge.u32 %p2, %r1, 32;\n"
         "@%p2 bra $consume;\n"
         "mov.u32 %r4, -1;\n"
         "elect.sync %r5|%p3, %r4;\n"
         "@!%p3 bra $consume;\n"
         "mbarrier.arrive.expect_tx.shared::cta.b64 _, [%r3], " + p.expect_bytes + ";\n"
         "mov.b64 %rd4, map_a;\n"
         "cvta.param.u64 %rd5, %rd4;\n"
         "mov.b64 %rd6, map_b;\n"
         "cvta.param.u64 %rd7, %rd6;\n"
         "mov.u32 %r6, 0;\n"
         "add.s32 %r7, %r2, 2048;\n"
         "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes [%r2], [%rd5, {%r6, %r6}], [%r3];\n"
         "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes [%r7], [%rd7, {%r6, %r6}], [%r3];\n"
         "$consume:\n"
         "setmaxnreg.inc.sync.aligned.u32 240;\n"
         "$wait:\n"
         "mbarrier.try_wait.parity.shared::cta.b64 %p1, [%r3], " + p.wait_parity + ";\n"
         "@!%p1 bra $wait;\n"
         "mov.b64 %rd8, 0xC000001000000000;\n"   // A: 32-byte swizzle, 256 bytes per 8 rows, at 0
         "mov.b64 %rd9, 0xC000001000000080;\n"   // B: the same at 2048
         "setp.ne.u32 %p2, %r1, %r1;\n"  // scale-d false: D = A * B
         "wgmma.fence.sync.aligned;\n"
         "wgmma.mma_async.sync.aligned.m64n16k32.s32.s8.s8 {" + accum + "}, %rd8, %rd9, %p2;\n"
         "wgmma.commit_group.sync.aligned;\n" +
         p.between + p.wait + stores + p.after + "ret;\n}\n";
}

struct Outcome {
  std::string error;
  std::vector<uint32_t> out = std::vector<uint32_t>(size_t(ptx::kWarpgroupThreads) * kRegs, 0x5A5A5A5Au);
  ptx::Counters counters;
};

struct Matrices {
  std::vector<uint8_t> a = std::vector<uint8_t>(64 * 32), b = std::vector<uint8_t>(kN * 32);
  Matrices() {
    std::mt19937 rng(3);
    for (uint8_t& v : a) v = uint8_t(rng());
    for (uint8_t& v : b) v = uint8_t(rng());
  }
  // The int32 product at register i of thread t.
  uint32_t product(int t, int i) const {
    const ptx::FragmentPosition p = ptx::accumulator_position(t, i);
    int32_t sum = 0;
    for (int k = 0; k < 32; ++k) sum += int8_t(a[p.row * 32 + k]) * int8_t(b[p.col * 32 + k]);
    return uint32_t(sum);
  }
};

ptx::TensorMap map_of(const std::vector<uint8_t>& m, uint32_t rows) {
  ptx::TensorMap map;
  map.rank = 2;
  map.address = reinterpret_cast<uint64_t>(m.data());
  map.dims[0] = 32;
  map.dims[1] = rows;
  map.strides[0] = 32;
  map.box[0] = 32;
  map.box[1] = rows;
  map.element_strides[0] = map.element_strides[1] = 1;
  map.swizzle = 1;  // 32 bytes
  return map;
}

Outcome run(const Parts& parts, const Matrices& m) {
  static std::vector<std::string> texts;  // programs keep views of their text
  texts.push_back(module(parts));
  Outcome r;
  const ptx::Program* p = ptx::load_program(texts.back(), "k", &r.error);
  if (p == nullptr) return r;
  ptx::Launch l;
  l.program = p;
  l.kernel = "k";
  l.params.resize(p->param_bytes);
  const uint64_t out = reinterpret_cast<uint64_t>(r.out.data());
  std::memcpy(l.params.data() + p->entry->params[0].offset, &out, 8);
  ptx::store(map_of(m.a, 64), l.params.data() + p->entry->params[1].offset);
  ptx::store(map_of(m.b, kN), l.params.data() + p->entry->params[2].offset);
  l.block.x = ptx::kWarpgroupThreads;
  l.memory.ranges = {{out, out + r.out.size() * 4}};
  for (const auto* v : {&m.a, &m.b}) {
    const uint64_t at = reinterpret_cast<uint64_t>(v->data());
    l.memory.ranges.emplace_back(at, at + v->size());
  }
  std::sort(l.memory.ranges.begin(), l.memory.ranges.end());
  const ptx::ExecResult result = ptx::execute(l, ptx::ExecOptions{});
  r.error = result.error;
  r.counters = result.counters;
  return r;
}

TEST(PtxHopper, TensorCopiesAndOneWgmmaGiveTheProduct) {
  const Matrices m;
  const Outcome r = run(Parts{}, m);
  ASSERT_EQ(r.error, "");
  for (int t = 0; t < ptx::kWarpgroupThreads; ++t)
    for (int i = 0; i < kRegs; ++i) ASSERT_EQ(r.out[size_t(t) * kRegs + i], m.product(t, i)) << t << " " << i;
  EXPECT_EQ(r.counters.tensor_macs, 64u * kN * 32);
  EXPECT_EQ(r.counters.warp_instructions[size_t(ptx::OpClass::tensor)], 4u * 4);  // fence, mma, commit, wait
  // Requests of one 128-byte line each: the boxes' 16 + 4 writes, then A's
  // 16 and B's 4 reads (B counted once for the warpgroup); the 32-byte
  // swizzle leaves no bank conflict.
  EXPECT_EQ(r.counters.shared_requests, 40u);
  EXPECT_EQ(r.counters.shared_wavefronts, 40u);
}

TEST(PtxHopper, ResultsReadBeforeTheWgmmaWaitAreTheOldRegisters) {
  Parts parts;
  parts.wait = "";
  parts.after = "wgmma.wait_group.sync.aligned 0;\n";
  const Outcome r = run(parts, Matrices{});
  ASSERT_EQ(r.error, "");
  for (uint32_t v : r.out) ASSERT_EQ(v, 0u);  // what the registers held before
}

TEST(PtxHopper, AWgmmaNeverWaitedForIsReportedAtTheBlocksEnd) {
  Parts parts;
  parts.wait = "";
  const Outcome r = run(parts, Matrices{});
  EXPECT_NE(r.error.find("ended with a wgmma of warp 0 never waited for (PTX line 46)"), std::string::npos) << r.error;
}

TEST(PtxHopper, TransactionBytesThatNeverArriveAreADeadlockNamingTheBarrier) {
  Parts parts;
  parts.expect_bytes = "2576";
  const Outcome r = run(parts, Matrices{});
  EXPECT_NE(r.error.find("deadlock"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("mbarrier at shared 0x1000 to complete its phase of parity 0"), std::string::npos)
      << r.error;
}

TEST(PtxHopper, AWriteToAnOperandUnderAPendingWgmmaIsARace) {
  Parts parts;
  parts.between = "setp.eq.u32 %p2, %r1, 64;\n@%p2 st.shared.u32 [%r2], %r1;\n";
  const Outcome r = run(parts, Matrices{});
  EXPECT_NE(r.error.find("shared-memory race at 0x0"), std::string::npos) << r.error;
}

// Forms the executor does not model are refused with their line, never run
// as something else.
TEST(PtxHopper, FormsItDoesNotModelAreRefusedWithTheirLine) {
  const char* const forms[] = {
      "wgmma.mma_async.sync.aligned.m64n16k16.f32.f16.f16 {%d0, %d1}, %rd8, %rd9, %p2, 1, 1, 0, 0;",
      "wgmma.mma_async.sync.aligned.m64n12k32.s32.s8.s8 {%d0}, %rd8, %rd9, %p2;",
      "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster [%r2], "
      "[%rd5, {%r6, %r6}], [%r3], %rs1;",
      "mbarrier.try_wait.shared::cta.b64 %p1, [%r3], %rd4;",
      "setmaxnreg.inc.sync.aligned.u32 250;",
  };
  for (const char* form : forms) {
    Parts parts;
    parts.between = std::string(form) + "\n";
    std::string error;
    static std::vector<std::string> texts;
    texts.push_back(module(parts));
    EXPECT_EQ(ptx::load_program(texts.back(), "k", &error), nullptr) << form;
    EXPECT_NE(error.find("line 48: cannot run "), std::string::npos) << form << ": " << error;
  }
}

}  // namespace
