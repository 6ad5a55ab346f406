// ld, st and atom on the global, shared and param state spaces. Global
// memory is host memory shared by the blocks that run in parallel, so global
// atomics are host atomics; shared memory belongs to one block and goes
// through the race detector.
#include <cstring>

#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {
namespace {

inline uint64_t as_type(uint64_t v, Type t) { return t.is_signed ? uint64_t(sign_extend(v, t.bits)) : mask_bits(v, t.bits); }

// Global memory is shared with the blocks other host threads run, so its
// elements move as relaxed atomics (plain moves on x86); little-endian, as on
// the GPU.
uint64_t load(const uint8_t* p, unsigned bytes, Space space) {
  if (space == Space::global) {
    switch (bytes) {
      case 1: return __atomic_load_n(p, __ATOMIC_RELAXED);
      case 2: return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_RELAXED);
      case 4: return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
      default: return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_RELAXED);
    }
  }
  uint64_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

void store(uint8_t* p, uint64_t v, unsigned bytes, Space space) {
  if (space == Space::global) {
    switch (bytes) {
      case 1: return __atomic_store_n(p, uint8_t(v), __ATOMIC_RELAXED);
      case 2: return __atomic_store_n(reinterpret_cast<uint16_t*>(p), uint16_t(v), __ATOMIC_RELAXED);
      case 4: return __atomic_store_n(reinterpret_cast<uint32_t*>(p), uint32_t(v), __ATOMIC_RELAXED);
      default: return __atomic_store_n(reinterpret_cast<uint64_t*>(p), v, __ATOMIC_RELAXED);
    }
  }
  std::memcpy(p, &v, bytes);
}

void addresses(const Warp& w, const Operand& a, Lanes& out) {
  if (a.reg >= 0) {
    const uint64_t* r = w.reg(a.reg);
    for (int l = 0; l < kWarpSize; ++l) out[l] = r[l] + uint64_t(a.imm);
  } else {
    out.fill(uint64_t(a.imm));
  }
}

// The bytes of one lane's access, or null after a failure.
uint8_t* locate(Warp& w, const Instr& in, int lane, uint64_t address, uint32_t bytes, Access kind) {
  Block& b = *w.block;
  switch (in.space) {
    case Space::global: return b.global_at(w, in, lane, address, bytes);
    case Space::shared:
      if (address % bytes != 0) {
        w.fail(in, lane, "misaligned shared access of " + std::to_string(bytes) + " bytes at " + std::to_string(address));
        return nullptr;
      }
      return b.shared_at(w, in, lane, address, bytes, kind);
    case Space::param: {
      const auto& params = b.launch->params;
      if (kind != Access::read || address + bytes > params.size()) {
        w.fail(in, lane, "parameter access outside the kernel's parameters");
        return nullptr;
      }
      return const_cast<uint8_t*>(params.data()) + address;
    }
    default: w.fail(in, lane, "unsupported state space"); return nullptr;
  }
}

void count(Warp& w, const Instr& in, const Lanes& at, uint32_t lanes, uint32_t bytes) {
  if (in.space == Space::shared) w.block->count_shared(in, at, lanes, bytes);
  else if (in.space == Space::global) w.block->count_global(in, at, lanes, bytes);
}

// Destination (ld) or source (st) registers: one, or the elements of a vector.
int element_reg(const Warp& w, const Operand& o, unsigned i) {
  return o.kind == Kind::vec ? w.block->program->vec[o.reg + i] : o.kind == Kind::reg ? o.reg : -1;
}

void exec_ld(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes at;
  addresses(w, in.ops[1], at);
  const unsigned elem = in.type.bits / 8, total = elem * in.width;
  count(w, in, at, lanes, total);
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    const uint8_t* p = locate(w, in, l, at[l], total, Access::read);
    if (p == nullptr) return;
    for (unsigned i = 0; i < in.width; ++i) w.write_reg(element_reg(w, in.ops[0], i), l, as_type(load(p + i * elem, elem, in.space), in.type));
  }
}

void exec_st(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes at;
  addresses(w, in.ops[0], at);
  const unsigned elem = in.type.bits / 8, total = elem * in.width;
  count(w, in, at, lanes, total);
  const Operand& src = in.ops[1];
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    uint8_t* p = locate(w, in, l, at[l], total, Access::write);
    if (p == nullptr) return;
    for (unsigned i = 0; i < in.width; ++i) {
      const int r = element_reg(w, src, i);
      const uint64_t v = src.kind == Kind::imm ? uint64_t(src.imm) : r >= 0 ? w.reg(r)[l] : 0;
      store(p + i * elem, v, elem, in.space);
    }
  }
}

enum class AtomOp : uint8_t { cas, exch, add, and_, or_, xor_, min, max };

template <typename T>
T combine(AtomOp op, T old, T b, bool is_signed) {
  using S = std::make_signed_t<T>;
  switch (op) {
    case AtomOp::exch: return b;
    case AtomOp::add: return T(old + b);
    case AtomOp::and_: return old & b;
    case AtomOp::or_: return old | b;
    case AtomOp::xor_: return old ^ b;
    case AtomOp::min: return is_signed ? (S(old) < S(b) ? old : b) : std::min(old, b);
    case AtomOp::max: return is_signed ? (S(old) > S(b) ? old : b) : std::max(old, b);
    case AtomOp::cas: return old;
  }
  return old;
}

template <typename T>
T atomic_global(T* p, AtomOp op, T b, T c, bool is_signed) {
  if (op == AtomOp::cas) {
    T expected = b;
    __atomic_compare_exchange_n(p, &expected, c, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;  // the old value, whether or not it matched
  }
  T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(p, &old, combine(op, old, b, is_signed), false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return old;
}

template <typename T>
T atomic_shared(T* p, AtomOp op, T b, T c, bool is_signed) {
  T old;
  std::memcpy(&old, p, sizeof old);
  const T next = op == AtomOp::cas ? (old == b ? c : old) : combine(op, old, b, is_signed);
  std::memcpy(p, &next, sizeof next);
  return old;
}

void exec_atom(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes at, b, c;
  addresses(w, in.ops[1], at);
  w.read(in.ops[2], b);
  if (in.nops > 3) w.read(in.ops[3], c);
  const AtomOp op = AtomOp(in.mod);
  const unsigned bytes = in.type.bits / 8;
  count(w, in, at, lanes, bytes);
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    uint8_t* p = locate(w, in, l, at[l], bytes, Access::atomic);
    if (p == nullptr) return;
    uint64_t old;
    const bool s = in.type.is_signed;
    if (bytes == 4) {
      auto* q = reinterpret_cast<uint32_t*>(p);
      old = in.space == Space::global ? atomic_global<uint32_t>(q, op, uint32_t(b[l]), uint32_t(c[l]), s)
                                      : atomic_shared<uint32_t>(q, op, uint32_t(b[l]), uint32_t(c[l]), s);
    } else {
      auto* q = reinterpret_cast<uint64_t*>(p);
      old = in.space == Space::global ? atomic_global<uint64_t>(q, op, b[l], c[l], s)
                                      : atomic_shared<uint64_t>(q, op, b[l], c[l], s);
    }
    w.write_reg(in.ops[0].kind == Kind::reg ? in.ops[0].reg : -1, l, as_type(old, in.type));
  }
}

// The modifiers of ld/st/atom that change nothing here: memory order and
// scope (blocks see global memory in program order), cache hints.
bool ignorable(std::string_view m) {
  static const std::string_view names[] = {"weak", "volatile", "relaxed", "acquire", "release", "acq_rel", "cta",
                                           "gpu",  "sys",      "cluster", "ca",      "cg",      "cs",      "lu",
                                           "cv",   "nc"};
  for (std::string_view n : names) {
    if (m == n) return true;
  }
  return m.find("::") != std::string_view::npos;
}

bool space_of(std::string_view m, Space* s) {
  if (m == "global") return *s = Space::global, true;
  if (m == "shared" || m == "shared::cta") return *s = Space::shared, true;
  if (m == "param") return *s = Space::param, true;
  return false;
}

bool decode_ld_st(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  const bool is_ld = c[0] == "ld";
  for (size_t i = 1; i + 1 < c.size(); ++i) {
    if (space_of(c[i], &in->space)) continue;
    if (c[i] == "v2" || c[i] == "v4") {
      in->width = uint8_t(c[i][1] - '0');
      continue;
    }
    if (ignorable(c[i])) continue;
    return *error = "unsupported modifier ." + std::string(c[i]), false;
  }
  if (in->space == Space::none) return *error = "generic addressing", false;
  if (!parse_type(c.back(), &in->type) || in->type.bits < 8) return *error = "unsupported type", false;
  if (!decode_operands(raw, ctx, in, error)) return false;
  if (in->nops != 2) return *error = "wrong operand count", false;
  const Operand& address = in->ops[is_ld ? 1 : 0];
  const Operand& value = in->ops[is_ld ? 0 : 1];
  if (address.kind != Kind::addr) return *error = "no address operand", false;
  if ((value.kind == Kind::vec) != (in->width > 1) || (value.kind == Kind::vec && value.count != in->width)) {
    return *error = "vector width and operand differ", false;
  }
  if (!is_ld && in->space == Space::param) return *error = "store to a parameter", false;
  in->exec = is_ld ? exec_ld : exec_st;
  in->cls = in->space == Space::param ? OpClass::param
            : in->space == Space::shared ? OpClass::shared_memory
                                         : OpClass::global_memory;
  return true;
}

bool decode_atom(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  static const std::pair<std::string_view, AtomOp> ops[] = {{"cas", AtomOp::cas}, {"exch", AtomOp::exch},
                                                            {"add", AtomOp::add}, {"and", AtomOp::and_},
                                                            {"or", AtomOp::or_},  {"xor", AtomOp::xor_},
                                                            {"min", AtomOp::min}, {"max", AtomOp::max}};
  bool have_op = false;
  for (size_t i = 1; i + 1 < c.size(); ++i) {
    if (space_of(c[i], &in->space)) continue;
    bool matched = false;
    for (const auto& [name, op] : ops) {
      if (c[i] == name) in->mod = uint8_t(op), have_op = matched = true;
    }
    if (matched || ignorable(c[i])) continue;
    return *error = "unsupported modifier ." + std::string(c[i]), false;
  }
  if (!have_op || (in->space != Space::global && in->space != Space::shared)) return false;
  if (!parse_type(c.back(), &in->type) || (in->type.bits != 32 && in->type.bits != 64)) return false;
  if (!decode_operands(raw, ctx, in, error)) return false;
  const bool cas = AtomOp(in->mod) == AtomOp::cas;
  if (in->nops != (cas ? 4 : 3) || in->ops[1].kind != Kind::addr) return *error = "wrong operands", false;
  in->exec = exec_atom;
  in->cls = OpClass::atomic;
  return true;
}

}  // namespace

void add_memory_ops(OpTable& t) {
  t.add("ld", decode_ld_st);
  t.add("st", decode_ld_st);
  t.add("atom", decode_atom);
}

}  // namespace norvel::emu::ptx
