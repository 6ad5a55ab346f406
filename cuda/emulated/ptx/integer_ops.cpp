// Integer arithmetic, logic, shifts, comparisons, selection, conversion and
// moves. Every lane is computed and only the instruction's lanes written, so
// the loops carry no per-lane branches.
#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/state.hpp"

namespace norvel::emu::ptx {
namespace {

enum class Op : uint8_t {
  add, sub, mul_lo, mul_hi, mul_wide, mad_lo, mad_hi, mad_wide, div, rem, min, max, neg, not_, and_, or_, xor_,
  shl, shr, shf_l_wrap, shf_l_clamp, shf_r_wrap, shf_r_clamp
};

enum class Cmp : uint8_t { eq, ne, lt, le, gt, ge };

// A source value as the instruction's type sees it.
inline uint64_t as_type(uint64_t v, Type t) { return t.is_signed ? uint64_t(sign_extend(v, t.bits)) : mask_bits(v, t.bits); }

void exec_int(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes a, b, c, r;
  const Type t = in.type;
  const unsigned bits = t.bits;
  w.read(in.ops[1], a);
  for (auto& v : a) v = as_type(v, t);
  if (in.nops > 2) {
    w.read(in.ops[2], b);
    // Shift amounts are .u32 whatever the shifted type.
    const Op op = Op(in.mod);
    const bool shift = op == Op::shl || op == Op::shr;
    for (auto& v : b) v = shift ? mask_bits(v, 32) : as_type(v, t);
  }
  if (in.nops > 3) {
    w.read(in.ops[3], c);
    const Op op = Op(in.mod);
    const Type ct = op == Op::mad_wide ? Type{uint8_t(bits * 2), t.is_signed} : op >= Op::shf_l_wrap ? Type{32, false} : t;
    for (auto& v : c) v = as_type(v, ct);
  }
  auto all = [&](auto f) {
    for (int l = 0; l < kWarpSize; ++l) r[l] = f(l);
  };
  switch (Op(in.mod)) {
    case Op::add: all([&](int l) { return a[l] + b[l]; }); break;
    case Op::sub: all([&](int l) { return a[l] - b[l]; }); break;
    case Op::mul_lo: all([&](int l) { return a[l] * b[l]; }); break;
    case Op::mul_wide: all([&](int l) { return a[l] * b[l]; }); break;  // sources extended to 64 bits
    case Op::mad_lo: all([&](int l) { return a[l] * b[l] + c[l]; }); break;
    case Op::mad_wide: all([&](int l) { return a[l] * b[l] + c[l]; }); break;
    case Op::mul_hi:
    case Op::mad_hi:
      all([&](int l) {
        uint64_t hi;
        if (bits == 64) {
          hi = t.is_signed ? uint64_t((__int128(int64_t(a[l])) * int64_t(b[l])) >> 64)
                           : uint64_t((unsigned __int128)(a[l]) * b[l] >> 64);
        } else {
          hi = t.is_signed ? uint64_t((int64_t(a[l]) * int64_t(b[l])) >> bits) : (a[l] * b[l]) >> bits;
        }
        return Op(in.mod) == Op::mad_hi ? hi + c[l] : hi;
      });
      break;
    case Op::div:
      all([&](int l) {
        if (b[l] == 0) return ~uint64_t{0};
        if (t.is_signed && int64_t(b[l]) == -1) return 0 - a[l];  // no trap on the most negative value
        return t.is_signed ? uint64_t(int64_t(a[l]) / int64_t(b[l])) : a[l] / b[l];
      });
      break;
    case Op::rem:
      all([&](int l) {
        if (b[l] == 0) return a[l];
        if (t.is_signed && int64_t(b[l]) == -1) return uint64_t{0};
        return t.is_signed ? uint64_t(int64_t(a[l]) % int64_t(b[l])) : a[l] % b[l];
      });
      break;
    case Op::min:
      all([&](int l) { return t.is_signed ? (int64_t(a[l]) < int64_t(b[l]) ? a[l] : b[l]) : std::min(a[l], b[l]); });
      break;
    case Op::max:
      all([&](int l) { return t.is_signed ? (int64_t(a[l]) > int64_t(b[l]) ? a[l] : b[l]) : std::max(a[l], b[l]); });
      break;
    case Op::neg: all([&](int l) { return 0 - a[l]; }); break;
    case Op::not_: all([&](int l) { return ~a[l]; }); break;
    case Op::and_: all([&](int l) { return a[l] & b[l]; }); break;
    case Op::or_: all([&](int l) { return a[l] | b[l]; }); break;
    case Op::xor_: all([&](int l) { return a[l] ^ b[l]; }); break;
    case Op::shl: all([&](int l) { return b[l] >= bits ? 0 : a[l] << b[l]; }); break;
    case Op::shr:
      all([&](int l) {
        const uint64_t n = std::min<uint64_t>(b[l], bits >= 64 ? 63 : bits);
        if (t.is_signed) return uint64_t(int64_t(a[l]) >> std::min<uint64_t>(n, 63));
        return b[l] >= bits ? 0 : a[l] >> n;
      });
      break;
    case Op::shf_l_wrap:
    case Op::shf_l_clamp:
    case Op::shf_r_wrap:
    case Op::shf_r_clamp:
      all([&](int l) {
        const Op op = Op(in.mod);
        const bool clamp = op == Op::shf_l_clamp || op == Op::shf_r_clamp;
        const uint64_t n = clamp ? std::min<uint64_t>(c[l], 32) : c[l] & 31;
        const uint64_t joined = (mask_bits(b[l], 32) << 32) | mask_bits(a[l], 32);
        return op == Op::shf_l_wrap || op == Op::shf_l_clamp ? (joined << n) >> 32 : joined >> n;
      });
      break;
  }
  w.write(in.ops[0], r, lanes);
}

bool compare(Cmp cmp, bool is_signed, uint64_t x, uint64_t y) {
  if (is_signed) {
    const int64_t a = int64_t(x), b = int64_t(y);
    switch (cmp) {
      case Cmp::eq: return a == b;
      case Cmp::ne: return a != b;
      case Cmp::lt: return a < b;
      case Cmp::le: return a <= b;
      case Cmp::gt: return a > b;
      case Cmp::ge: return a >= b;
    }
  }
  switch (cmp) {
    case Cmp::eq: return x == y;
    case Cmp::ne: return x != y;
    case Cmp::lt: return x < y;
    case Cmp::le: return x <= y;
    case Cmp::gt: return x > y;
    case Cmp::ge: return x >= y;
  }
  return false;
}

// setp.CMP[.BOOL].TYPE p, a, b[, c]; aux: 0 none, 1 and, 2 or, 3 xor with c
void exec_setp(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes a, b, c, r;
  w.read(in.ops[1], a);
  w.read(in.ops[2], b);
  if (in.aux != 0) w.read(in.ops[3], c);
  for (int l = 0; l < kWarpSize; ++l) {
    bool v = compare(Cmp(in.mod), in.type.is_signed, as_type(a[l], in.type), as_type(b[l], in.type));
    const bool q = in.aux != 0 && c[l] != 0;
    if (in.aux == 1) v = v && q;
    if (in.aux == 2) v = v || q;
    if (in.aux == 3) v = v != q;
    r[l] = v;
  }
  w.write(in.ops[0], r, lanes);
}

void exec_selp(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes a, b, c, r;
  w.read(in.ops[1], a);
  w.read(in.ops[2], b);
  w.read(in.ops[3], c);
  for (int l = 0; l < kWarpSize; ++l) r[l] = c[l] != 0 ? a[l] : b[l];
  w.write(in.ops[0], r, lanes);
}

// cvt.DST.SRC and mov: the source taken as type2, then cut to type.
void exec_convert(Warp& w, const Instr& in, uint32_t lanes) {
  Lanes a;
  w.read(in.ops[1], a);
  for (auto& v : a) v = mask_bits(as_type(v, in.type2), in.type.bits);
  w.write(in.ops[0], a, lanes);
}

// mov.bN {x, y, ...}, r  and  mov.bN r, {x, y, ...}: split and join halves.
void exec_unpack(Warp& w, const Instr& in, uint32_t lanes) {
  const Operand& d = in.ops[0];
  const unsigned part = in.type.bits / d.count;
  const Program& p = *w.block->program;
  Lanes a;
  w.read(in.ops[1], a);
  for (uint32_t m = lanes; m != 0; m &= m - 1) {
    const int l = __builtin_ctz(m);
    for (unsigned i = 0; i < d.count; ++i) w.write_reg(p.vec[d.reg + i], l, mask_bits(a[l] >> (i * part), part));
  }
}

void exec_pack(Warp& w, const Instr& in, uint32_t lanes) {
  const Operand& s = in.ops[1];
  const unsigned part = in.type.bits / s.count;
  const Program& p = *w.block->program;
  Lanes r{};
  for (unsigned i = 0; i < s.count; ++i) {
    const int reg = p.vec[s.reg + i];
    if (reg < 0) continue;
    const uint64_t* v = w.reg(reg);
    for (int l = 0; l < kWarpSize; ++l) r[l] |= mask_bits(v[l], part) << (i * part);
  }
  w.write(in.ops[0], r, lanes);
}

bool take_type(std::string_view name, Type* t, std::string* error) {
  if (!parse_type(name, t)) return *error = "unsupported type ." + std::string(name), false;
  return true;
}

bool decode_int(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  const std::string_view base = c[0];
  std::string_view mode, type_name = c.back();
  if (c.size() == 3) mode = c[1];
  if (c.size() > 3 || c.size() < 2) return false;
  if (!take_type(type_name, &in->type, error) || !decode_operands(raw, ctx, in, error)) return false;
  in->exec = exec_int;
  in->cls = OpClass::integer;
  Op op;
  const bool logic = base == "and" || base == "or" || base == "xor" || base == "not";
  if (base == "add" && mode.empty()) op = Op::add;
  else if (base == "sub" && mode.empty()) op = Op::sub;
  else if (base == "mul" && mode == "lo") op = Op::mul_lo;
  else if (base == "mul" && mode == "hi") op = Op::mul_hi;
  else if (base == "mul" && mode == "wide") op = Op::mul_wide;
  else if (base == "mad" && mode == "lo") op = Op::mad_lo;
  else if (base == "mad" && mode == "hi") op = Op::mad_hi;
  else if (base == "mad" && mode == "wide") op = Op::mad_wide;
  else if (base == "div" && mode.empty()) op = Op::div;
  else if (base == "rem" && mode.empty()) op = Op::rem;
  else if (base == "min" && mode.empty()) op = Op::min;
  else if (base == "max" && mode.empty()) op = Op::max;
  else if (base == "neg" && mode.empty()) op = Op::neg;
  else if (base == "not" && mode.empty()) op = Op::not_;
  else if (base == "and" && mode.empty()) op = Op::and_;
  else if (base == "or" && mode.empty()) op = Op::or_;
  else if (base == "xor" && mode.empty()) op = Op::xor_;
  else if (base == "shl" && mode.empty()) op = Op::shl;
  else if (base == "shr" && mode.empty()) op = Op::shr;
  else return false;
  if (logic || base == "shl" || base == "shr") in->cls = OpClass::logic;
  const bool unary = op == Op::neg || op == Op::not_;
  const bool ternary = op == Op::mad_lo || op == Op::mad_hi || op == Op::mad_wide;
  if (in->nops != (unary ? 2 : ternary ? 4 : 3)) return *error = "wrong operand count", false;
  if ((op == Op::mul_wide || op == Op::mad_wide) && in->type.bits > 32) return *error = "no wide 64-bit form", false;
  in->mod = uint8_t(op);
  return true;
}

bool decode_shf(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);  // shf.l.wrap.b32
  if (c.size() != 4 || c[3] != "b32") return false;
  Op op;
  if (c[1] == "l" && c[2] == "wrap") op = Op::shf_l_wrap;
  else if (c[1] == "l" && c[2] == "clamp") op = Op::shf_l_clamp;
  else if (c[1] == "r" && c[2] == "wrap") op = Op::shf_r_wrap;
  else if (c[1] == "r" && c[2] == "clamp") op = Op::shf_r_clamp;
  else return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 4) return false;
  in->type = Type{32, false};
  in->mod = uint8_t(op);
  in->exec = exec_int;
  in->cls = OpClass::logic;
  return true;
}

bool decode_setp(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);  // setp.lt.s32 or setp.lt.and.s32
  if (c.size() != 3 && c.size() != 4) return false;
  static const std::pair<std::string_view, Cmp> cmps[] = {{"eq", Cmp::eq}, {"ne", Cmp::ne}, {"lt", Cmp::lt},
                                                          {"le", Cmp::le}, {"gt", Cmp::gt}, {"ge", Cmp::ge},
                                                          {"lo", Cmp::lt}, {"ls", Cmp::le}, {"hi", Cmp::gt},
                                                          {"hs", Cmp::ge}};
  bool found = false;
  for (const auto& [name, cmp] : cmps) {
    if (c[1] == name) in->mod = uint8_t(cmp), found = true;
  }
  if (!found || !take_type(c.back(), &in->type, error)) return false;
  if (c[1] == "lo" || c[1] == "ls" || c[1] == "hi" || c[1] == "hs") in->type.is_signed = false;
  if (c.size() == 4) {
    in->aux = c[2] == "and" ? 1 : c[2] == "or" ? 2 : c[2] == "xor" ? 3 : 0;
    if (in->aux == 0) return false;
  }
  for (const std::string& o : raw.operands) {
    if (o.find('|') != std::string::npos) return *error = "two-destination setp", false;
  }
  if (!decode_operands(raw, ctx, in, error) || in->nops != (in->aux ? 4 : 3)) return false;
  in->exec = exec_setp;
  in->cls = OpClass::compare;
  return true;
}

bool decode_selp(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  if (c.size() != 2 || !take_type(c[1], &in->type, error)) return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 4) return false;
  in->exec = exec_selp;
  in->cls = OpClass::compare;
  return true;
}

bool decode_cvt(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);  // cvt.u32.u64; rounding or saturation forms are not integer conversions
  if (c.size() != 3 || !take_type(c[1], &in->type, error) || !take_type(c[2], &in->type2, error)) return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 2) return false;
  in->exec = exec_convert;
  in->cls = OpClass::convert;
  return true;
}

// cvta.to.global.u64 / cvta.global.u64: global addresses are generic ones here.
bool decode_cvta(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  const bool to = c.size() == 4 && c[1] == "to" && c[2] == "global";
  const bool from = c.size() == 3 && c[1] == "global";
  if (!(to || from) || !take_type(c.back(), &in->type, error)) return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 2) return false;
  in->type2 = in->type;
  in->exec = exec_convert;
  in->cls = OpClass::convert;
  return true;
}

bool decode_mov(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  const auto c = components(raw.op);
  if (c.size() != 2 || !take_type(c[1], &in->type, error)) return false;
  if (!decode_operands(raw, ctx, in, error) || in->nops != 2) return false;
  in->cls = OpClass::move;
  in->type2 = Type{in->type.bits, false};
  const Operand &d = in->ops[0], &s = in->ops[1];
  if (d.kind == Kind::vec && s.kind == Kind::reg) in->exec = exec_unpack;
  else if (d.kind == Kind::reg && s.kind == Kind::vec) in->exec = exec_pack;
  else if (d.kind == Kind::reg && s.kind != Kind::vec && s.kind != Kind::addr) in->exec = exec_convert;
  else return *error = "unsupported operands", false;
  const uint8_t count = d.kind == Kind::vec ? d.count : s.kind == Kind::vec ? s.count : 1;
  if (in->type.bits % count != 0) return *error = "vector does not divide the type", false;
  return true;
}

}  // namespace

void add_integer_ops(OpTable& t) {
  for (const char* name : {"add", "sub", "mul", "mad", "div", "rem", "min", "max", "neg", "not", "and", "or", "xor",
                           "shl", "shr"}) {
    t.add(name, decode_int);
  }
  t.add("shf", decode_shf);
  t.add("setp", decode_setp);
  t.add("selp", decode_selp);
  t.add("cvt", decode_cvt);
  t.add("cvta", decode_cvta);
  t.add("mov", decode_mov);
}

}  // namespace norvel::emu::ptx
