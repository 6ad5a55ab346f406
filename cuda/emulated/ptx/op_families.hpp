// The instruction families of the executor, each registering its decoders
// in the op table (decode.cpp lists them).
#pragma once

#include <string>

#include "emulated/ptx/program.hpp"

namespace norvel::emu::ptx {

void add_integer_ops(OpTable& t);     // arithmetic, logic, shifts, setp/selp, cvt, mov
void add_memory_ops(OpTable& t);      // ld, st, atom
void add_control_ops(OpTable& t);     // bra, ret, exit, bar
void add_async_copy_ops(OpTable& t);  // cp.async and its groups
void add_tensor_ops(OpTable& t);      // mma.sync, ldmatrix
void add_hopper_ops(OpTable& t);      // wgmma, mbarrier, tensor copies, fences, elect, setmaxnreg, griddepcontrol

// Decodes every operand of raw into in->ops (and in->nops).
bool decode_operands(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error);

}  // namespace norvel::emu::ptx
