// Branches, returns and the block barrier.
#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/scheduler.hpp"

namespace norvel::emu::ptx {
namespace {

void exec_bra(Warp& w, const Instr& in, uint32_t lanes) {
  for (uint32_t m = lanes; m != 0; m &= m - 1) w.pc[__builtin_ctz(m)] = uint32_t(in.target);
}

void exec_exit(Warp& w, const Instr&, uint32_t lanes) { exit_lanes(w, lanes); }

bool decode_bra(const Instruction& raw, DecodeContext&, Instr* in, std::string* error) {
  if (raw.op != "bra" && raw.op != "bra.uni") return false;
  if (raw.target < 0) return *error = "branch without a target", false;
  in->exec = exec_bra;
  in->cls = OpClass::control;
  return true;
}

bool decode_exit(const Instruction& raw, DecodeContext&, Instr* in, std::string*) {
  if (raw.op != "ret" && raw.op != "exit" && raw.op != "ret.uni") return false;
  if (!raw.operands.empty()) return false;
  in->exec = exec_exit;
  in->cls = OpClass::control;
  return true;
}

// bar.sync 0 / barrier.sync 0 / bar.sync 0, N with N the whole block: one
// block-wide barrier.
bool decode_bar(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  if (raw.op != "bar.sync" && raw.op != "barrier.sync" && raw.op != "barrier.sync.aligned" && raw.op != "bar.cta.sync") {
    return false;
  }
  if (!decode_operands(raw, ctx, in, error)) return false;
  if (in->nops != 1 || in->ops[0].kind != Kind::imm || in->ops[0].imm != 0) {
    return *error = "only the block-wide barrier 0 without a thread count", false;
  }
  in->exec = arrive_at_barrier;
  in->cls = OpClass::barrier;
  return true;
}

}  // namespace

void add_control_ops(OpTable& t) {
  t.add("bra", decode_bra);
  t.add("ret", decode_exit);
  t.add("exit", decode_exit);
  t.add("bar", decode_bar);
  t.add("barrier", decode_bar);
}

}  // namespace norvel::emu::ptx
