// A kernel entry decoded once for execution: every instruction carries the
// function that runs it, its types and its operands as register indices,
// immediates and addresses, so running it never looks at text.
//
// Instruction families (an opcode's leading components, "add", "cp.async",
// "cp.async.bulk", ...) are decoded by the functions of an OpTable; the
// longest registered prefix of an opcode picks its family. A form that no
// family knows is a decode error naming it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emulated/ptx/ptx_module.hpp"

namespace norvel::emu::ptx {

inline constexpr int kWarpSize = 32;

// What a profiler would count an instruction as.
enum class OpClass : uint8_t {
  integer, logic, compare, convert, move, control, param, global_memory, shared_memory, atomic, barrier,
  async_copy, tensor, other, count_
};
const char* class_name(OpClass c);

enum class Kind : uint8_t { none, reg, imm, vec, addr, special, sink };

enum class Special : uint8_t {
  tid_x, tid_y, tid_z, ntid_x, ntid_y, ntid_z, ctaid_x, ctaid_y, ctaid_z, nctaid_x, nctaid_y, nctaid_z,
  laneid, warpid, nwarpid, dynamic_smem_size, total_smem_size
};

struct Operand {
  Kind kind = Kind::none;
  uint8_t count = 0;   // vec: number of elements
  Special special = Special::tid_x;
  int32_t reg = -1;    // reg: register; addr: base register or -1; vec: first slot in Program::vec
  int64_t imm = 0;     // imm: value; addr: offset (a symbol's address included)
};

// A scalar type: .u32 is {32, false}, .s8 {8, true}, .pred {1, false}.
struct Type {
  uint8_t bits = 0;
  bool is_signed = false;
};

struct Warp;
struct Instr;
// Runs an instruction for the lanes in `lanes` (its guard already applied).
using ExecFn = void (*)(Warp& warp, const Instr& in, uint32_t lanes);

enum class Space : uint8_t { none, global, shared, param, local, const_ };

struct Instr {
  ExecFn exec = nullptr;
  OpClass cls = OpClass::other;
  Space space = Space::none;
  Type type, type2;        // type2: a second type (cvt's source, ...)
  uint8_t mod = 0;         // family-specific modifier (comparison, operation, ...)
  uint8_t width = 1;       // vector width of ld/st
  uint8_t nops = 0;
  bool warp_collective = false;  // .sync.aligned forms: every live lane must execute it together
  int32_t guard = -1;      // predicate register, or -1
  bool guard_negated = false;
  int32_t target = -1;     // branch target
  int32_t line = 0;        // in the module's text
  uint32_t source = 0;     // index of the parsed instruction
  uint64_t aux = 0;        // family-specific
  std::array<Operand, 6> ops{};
};

struct SharedSymbol {
  uint32_t offset = 0, bytes = 0;
};

struct Program {
  const Entry* entry = nullptr;  // names and lines for messages
  std::vector<Instr> code;
  std::vector<uint32_t> reg_bits;        // per register
  std::vector<int32_t> vec;              // vector operand elements: register index, or -1 for "_"
  uint32_t static_shared = 0;            // bytes of the entry's static shared arrays
  uint32_t dynamic_shared_offset = 0;    // where dynamic shared memory starts
  uint32_t param_bytes = 0;
};

// What a family's decoder gets: the raw instruction and the names it may use.
class DecodeContext {
 public:
  DecodeContext(const Module& module, const Entry& entry, Program* program);
  // Parses one operand: a register, an immediate, "{a, b}", "[base+offset]",
  // a special register, a parameter or shared symbol, or "_".
  bool operand(std::string_view text, Operand* out, std::string* error);
  int reg_bits(int reg) const { return int(program_->reg_bits[reg]); }
  Program& program() { return *program_; }

 private:
  bool symbol(std::string_view name, int64_t* value, Space* space);

  const Module& module_;
  const Entry& entry_;
  Program* program_;
  std::unordered_map<std::string_view, int32_t> regs_;
  std::unordered_map<std::string_view, SharedSymbol> shared_;
  std::unordered_map<std::string_view, uint32_t> params_;
};

// Splits "ld.global.v4.u32" into {"ld", "global", "v4", "u32"}.
std::vector<std::string_view> components(std::string_view op);
// ".u32" / "u32" -> {32, false}; none when it is not a scalar type.
bool parse_type(std::string_view name, Type* out);

// Decodes a family's instruction: fills exec, cls and what its exec reads.
// False with error set when the form is not one the family runs.
using DecodeFn = bool (*)(const Instruction& raw, DecodeContext& ctx, Instr* out, std::string* error);

class OpTable {
 public:
  void add(std::string_view prefix, DecodeFn decode);
  // The family of the longest prefix of op (at a '.' boundary), or null.
  DecodeFn find(std::string_view op) const;

 private:
  std::unordered_map<std::string, DecodeFn> families_;
};

// Every family the executor runs.
const OpTable& op_table();

// The entry decoded, or none with error naming the instruction and its line.
std::optional<Program> decode(const Module& module, const Entry& entry, std::string* error);

}  // namespace norvel::emu::ptx
