// Warp-wide tensor-core operations: mma.sync m16n8k32 on 8-bit integers and
// ldmatrix, with the fragment layouts of the PTX ISA.
#include <cstring>

#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {
namespace {

constexpr int kM = 16, kN = 8, kK = 32;

int vec_reg(const Warp& w, const Operand& o, int i) { return w.block->program->vec[o.reg + i]; }

// aux bit 0: A signed, bit 1: B signed.
void exec_mma(Warp& w, const Instr& in, uint32_t) {
  const bool a_signed = in.aux & 1, b_signed = in.aux & 2;
  int32_t A[kM][kK], B[kK][kN], C[kM][kN];
  auto element = [](uint64_t word, int j, bool s) {
    const uint32_t byte = uint32_t(word >> (8 * j)) & 0xFF;
    return s ? int32_t(int8_t(byte)) : int32_t(byte);
  };
  for (int l = 0; l < kWarpSize; ++l) {
    const int g = l >> 2, t = l & 3;
    for (int j = 0; j < 4; ++j) {
      A[g][t * 4 + j] = element(w.reg(vec_reg(w, in.ops[1], 0))[l], j, a_signed);
      A[g + 8][t * 4 + j] = element(w.reg(vec_reg(w, in.ops[1], 1))[l], j, a_signed);
      A[g][16 + t * 4 + j] = element(w.reg(vec_reg(w, in.ops[1], 2))[l], j, a_signed);
      A[g + 8][16 + t * 4 + j] = element(w.reg(vec_reg(w, in.ops[1], 3))[l], j, a_signed);
      B[t * 4 + j][g] = element(w.reg(vec_reg(w, in.ops[2], 0))[l], j, b_signed);
      B[16 + t * 4 + j][g] = element(w.reg(vec_reg(w, in.ops[2], 1))[l], j, b_signed);
    }
    for (int i = 0; i < 4; ++i) {
      C[g + (i >= 2 ? 8 : 0)][t * 2 + (i & 1)] = int32_t(uint32_t(w.reg(vec_reg(w, in.ops[3], i))[l]));
    }
  }
  uint32_t D[kM][kN];
  for (int m = 0; m < kM; ++m) {
    for (int n = 0; n < kN; ++n) {
      uint32_t acc = uint32_t(C[m][n]);
      for (int k = 0; k < kK; ++k) acc += uint32_t(A[m][k] * B[k][n]);  // wraps like the 32-bit accumulator
      D[m][n] = acc;
    }
  }
  for (int l = 0; l < kWarpSize; ++l) {
    const int g = l >> 2, t = l & 3;
    for (int i = 0; i < 4; ++i) w.write_reg(vec_reg(w, in.ops[0], i), l, D[g + (i >= 2 ? 8 : 0)][t * 2 + (i & 1)]);
  }
  w.block->counters->tensor_macs += uint64_t(kM) * kN * kK;
}

// aux: number of matrices. Lanes 8i..8i+7 give the row addresses of matrix
// i; lane l receives row l/4, 32-bit word l%4 of each.
void exec_ldmatrix(Warp& w, const Instr& in, uint32_t) {
  Block& b = *w.block;
  const int matrices = int(in.aux);
  Lanes rows{};
  const Operand& a = in.ops[1];
  for (int l = 0; l < kWarpSize; ++l) rows[l] = (a.reg >= 0 ? w.reg(a.reg)[l] : 0) + uint64_t(a.imm);
  const uint32_t addressing = (matrices * 8 == 32) ? 0xFFFFFFFFu : (1u << (matrices * 8)) - 1;
  b.count_shared(in, rows, addressing, 16);
  uint8_t row_bytes[32][16];
  for (int r = 0; r < matrices * 8; ++r) {
    if (rows[r] % 16 != 0) {
      w.fail(in, r, "ldmatrix row address " + std::to_string(rows[r]) + " not 16-byte aligned");
      return;
    }
    const uint8_t* p = b.shared_at(w, in, r, rows[r], 16, Access::read);
    if (p == nullptr) return;
    std::memcpy(row_bytes[r], p, 16);
  }
  for (int i = 0; i < matrices; ++i) {
    for (int l = 0; l < kWarpSize; ++l) {
      uint32_t v;
      std::memcpy(&v, row_bytes[i * 8 + l / 4] + (l % 4) * 4, 4);
      w.write_reg(vec_reg(w, in.ops[0], i), l, v);
    }
  }
}

bool decode_mma(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  // mma.sync.aligned.m16n8k32.row.col.s32.{s8,u8}.{s8,u8}.s32
  if (c.size() != 10 || c[1] != "sync" || c[2] != "aligned" || c[3] != "m16n8k32" || c[4] != "row" ||
      c[5] != "col" || c[6] != "s32" || c[9] != "s32" || (c[7] != "s8" && c[7] != "u8") ||
      (c[8] != "s8" && c[8] != "u8")) {
    return false;
  }
  if (!decode_operands(raw, ctx, in, error) || in->nops != 4) return false;
  const uint8_t counts[] = {4, 4, 2, 4};
  for (int i = 0; i < 4; ++i) {
    if (in->ops[i].kind != Kind::vec || in->ops[i].count != counts[i]) return *error = "fragment operands", false;
    for (int k = 0; k < counts[i]; ++k) {
      if (ctx.program().vec[in->ops[i].reg + k] < 0) return *error = "fragment operands", false;
    }
  }
  in->aux = (c[7] == "s8" ? 1 : 0) | (c[8] == "s8" ? 2 : 0);
  in->exec = exec_mma;
  in->cls = OpClass::tensor;
  in->warp_collective = true;
  return true;
}

bool decode_ldmatrix(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  // ldmatrix.sync.aligned.m8n8.x{1,2,4}.shared{::cta}.b16 (no .trans: no kernel uses it)
  // (nvcc writes the count before the shape: .x4.m8n8)
  if (c.size() < 7 || c[1] != "sync" || c[2] != "aligned" || c.back() != "b16") return false;
  size_t i = 3;
  bool shape = false;
  if (c[i] == "m8n8") shape = true, ++i;
  if (c[i] == "x1" || c[i] == "x2" || c[i] == "x4") in->aux = uint64_t(c[i++][1] - '0');
  else return false;
  if (!shape && c[i] == "m8n8") shape = true, ++i;
  if (!shape) return false;
  if (i + 2 != c.size() || (c[i] != "shared" && c[i] != "shared::cta")) return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 2) return false;
  if (in->ops[0].kind != Kind::vec || in->ops[0].count != in->aux || in->ops[1].kind != Kind::addr) {
    return *error = "operands", false;
  }
  in->exec = exec_ldmatrix;
  in->cls = OpClass::tensor;
  in->space = Space::shared;
  in->warp_collective = true;
  return true;
}

}  // namespace

void add_tensor_ops(OpTable& t) {
  t.add("mma", decode_mma);
  t.add("ldmatrix", decode_ldmatrix);
}

}  // namespace norvel::emu::ptx
