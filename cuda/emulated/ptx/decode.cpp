// Decoding a parsed entry into its executable form, and the operand syntax
// shared by every family.
#include <cctype>
#include <charconv>

#include "emulated/ptx/op_families.hpp"
#include "emulated/ptx/program.hpp"

namespace norvel::emu::ptx {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A PTX integer literal: decimal, 0x hex, 0b binary, octal with a leading 0,
// an optional U suffix; 0fXXXXXXXX / 0dXXXXXXXXXXXXXXXX as raw bits.
bool parse_integer(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') negative = true, s.remove_prefix(1);
  if (!s.empty() && s.back() == 'U') s.remove_suffix(1);
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F' || s[1] == 'd' || s[1] == 'D')) base = 16, s.remove_prefix(2);
  else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

bool parse_special(std::string_view s, Special* out) {
  static const std::pair<std::string_view, Special> names[] = {
      {"%tid.x", Special::tid_x},       {"%tid.y", Special::tid_y},       {"%tid.z", Special::tid_z},
      {"%ntid.x", Special::ntid_x},     {"%ntid.y", Special::ntid_y},     {"%ntid.z", Special::ntid_z},
      {"%ctaid.x", Special::ctaid_x},   {"%ctaid.y", Special::ctaid_y},   {"%ctaid.z", Special::ctaid_z},
      {"%nctaid.x", Special::nctaid_x}, {"%nctaid.y", Special::nctaid_y}, {"%nctaid.z", Special::nctaid_z},
      {"%laneid", Special::laneid},     {"%warpid", Special::warpid},     {"%nwarpid", Special::nwarpid},
      {"%dynamic_smem_size", Special::dynamic_smem_size}, {"%total_smem_size", Special::total_smem_size}};
  for (const auto& [name, value] : names) {
    if (s == name) return *out = value, true;
  }
  return false;
}

uint32_t align_up(uint32_t v, uint32_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

}  // namespace

const char* class_name(OpClass c) {
  static const char* const names[] = {"integer", "logic",  "compare", "convert",    "move",   "control", "param",
                                      "global",  "shared", "atomic",  "barrier", "async copy", "tensor", "other"};
  return names[size_t(c)];
}

std::vector<std::string_view> components(std::string_view op) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= op.size(); ++i) {
    if (i == op.size() || op[i] == '.') {
      out.push_back(op.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool parse_type(std::string_view name, Type* out) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name == "pred") return *out = Type{1, false}, true;
  if (name.size() < 2) return false;
  const char k = name[0];
  if (k != 'u' && k != 's' && k != 'b') return false;
  const std::string_view n = name.substr(1);
  uint8_t bits = n == "8" ? 8 : n == "16" ? 16 : n == "32" ? 32 : n == "64" ? 64 : 0;
  if (bits == 0) return false;
  *out = Type{bits, k == 's'};
  return true;
}

DecodeContext::DecodeContext(const Module& module, const Entry& entry, Program* program)
    : module_(module), entry_(entry), program_(program) {
  for (size_t i = 0; i < entry.registers.size(); ++i) {
    regs_[entry.registers[i].name] = int32_t(i);
    program->reg_bits.push_back(entry.registers[i].bits);
  }
  for (const Param& p : entry.params) params_[p.name] = p.offset;
  if (!entry.params.empty()) program->param_bytes = entry.params.back().offset + entry.params.back().size;
  // Static shared arrays in declaration order: the entry's own, then the
  // module's that the entry names; dynamic shared memory after them.
  uint32_t offset = 0, dynamic_align = 16;
  auto place = [&](const Variable& v) {
    offset = align_up(offset, v.align);
    shared_[v.name] = SharedSymbol{offset, v.bytes};
    offset += v.bytes;
  };
  for (const Variable& v : entry.shared) place(v);
  for (const Variable& v : module.shared) {
    if (v.dynamic) {
      dynamic_align = std::max(dynamic_align, v.align);
      continue;
    }
    bool named = false;
    for (const Instruction& in : entry.code) {
      for (const std::string& o : in.operands) named = named || o.find(v.name) != std::string::npos;
      if (named) break;
    }
    if (named) place(v);
  }
  program->static_shared = offset;
  program->dynamic_shared_offset = align_up(offset, dynamic_align);
  for (const Variable& v : module.shared) {
    if (v.dynamic) shared_[v.name] = SharedSymbol{program->dynamic_shared_offset, 0};
  }
}

bool DecodeContext::symbol(std::string_view name, int64_t* value, Space* space) {
  if (auto it = params_.find(name); it != params_.end()) return *value = it->second, *space = Space::param, true;
  if (auto it = shared_.find(name); it != shared_.end()) {
    return *value = it->second.offset, *space = Space::shared, true;
  }
  return false;
}

bool DecodeContext::operand(std::string_view text, Operand* out, std::string* error) {
  text = trim(text);
  *out = Operand{};
  if (text == "_") return out->kind = Kind::sink, true;
  if (text.empty()) return *error = "empty operand", false;
  if (text.front() == '{') {
    if (text.back() != '}') return *error = "unclosed vector operand " + std::string(text), false;
    out->kind = Kind::vec;
    out->reg = int32_t(program_->vec.size());
    std::string_view inner = text.substr(1, text.size() - 2);
    while (!inner.empty()) {
      const size_t comma = inner.find(',');
      const std::string_view element = trim(inner.substr(0, comma));
      if (element == "_") {
        program_->vec.push_back(-1);
      } else {
        auto it = regs_.find(element);
        if (it == regs_.end()) return *error = "unknown register " + std::string(element), false;
        program_->vec.push_back(it->second);
      }
      ++out->count;
      if (comma == std::string_view::npos) break;
      inner = inner.substr(comma + 1);
    }
    return true;
  }
  if (text.front() == '[') {
    if (text.back() != ']') return *error = "unclosed address " + std::string(text), false;
    out->kind = Kind::addr;
    std::string_view inner = trim(text.substr(1, text.size() - 2));
    std::string_view base = inner, offset;
    if (const size_t plus = inner.find('+'); plus != std::string_view::npos) {
      base = trim(inner.substr(0, plus));
      offset = trim(inner.substr(plus + 1));
    }
    int64_t off = 0;
    if (!offset.empty() && !parse_integer(offset, &off)) return *error = "cannot read address " + std::string(text), false;
    if (auto it = regs_.find(base); it != regs_.end()) {
      out->reg = it->second;
    } else if (int64_t value = 0; parse_integer(base, &value)) {
      off += value;
    } else if (Space space; symbol(base, &value, &space)) {
      off += value;
    } else {
      return *error = "unknown address base " + std::string(base), false;
    }
    out->imm = off;
    return true;
  }
  if (auto it = regs_.find(text); it != regs_.end()) {
    out->kind = Kind::reg;
    out->reg = it->second;
    return true;
  }
  if (Special s; parse_special(text, &s)) {
    out->kind = Kind::special;
    out->special = s;
    return true;
  }
  int64_t value = 0;
  if (parse_integer(text, &value)) {
    out->kind = Kind::imm;
    out->imm = value;
    return true;
  }
  Space space;
  if (symbol(text, &value, &space) && (space == Space::shared || space == Space::param)) {
    out->kind = Kind::imm;  // a shared array's or a parameter's address in its space
    out->imm = value;
    return true;
  }
  *error = "cannot read operand " + std::string(text);
  return false;
}

bool decode_operands(const Instruction& raw, DecodeContext& ctx, Instr* in, std::string* error) {
  if (raw.operands.size() > in->ops.size()) return *error = "too many operands", false;
  in->nops = uint8_t(raw.operands.size());
  for (size_t i = 0; i < raw.operands.size(); ++i) {
    if (!ctx.operand(raw.operands[i], &in->ops[i], error)) return false;
  }
  return true;
}

void OpTable::add(std::string_view prefix, DecodeFn decode) { families_[std::string(prefix)] = decode; }

DecodeFn OpTable::find(std::string_view op) const {
  for (std::string_view p = op;;) {
    if (auto it = families_.find(std::string(p)); it != families_.end()) return it->second;
    const size_t dot = p.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    p = p.substr(0, dot);
  }
}

const OpTable& op_table() {
  static const OpTable table = [] {
    OpTable t;
    add_integer_ops(t);
    add_memory_ops(t);
    add_control_ops(t);
    add_async_copy_ops(t);
    add_tensor_ops(t);
    add_hopper_ops(t);
    return t;
  }();
  return table;
}

std::optional<Program> decode(const Module& module, const Entry& entry, std::string* error) {
  Program program;
  program.entry = &entry;
  DecodeContext ctx(module, entry, &program);
  const OpTable& table = op_table();
  for (size_t i = 0; i < entry.code.size(); ++i) {
    const Instruction& raw = entry.code[i];
    auto fail = [&](const std::string& what) {
      *error = "line " + std::to_string(raw.line) + ": " + what;
      return std::nullopt;
    };
    Instr in;
    in.line = raw.line;
    in.source = uint32_t(i);
    in.target = raw.target;
    if (!raw.guard.empty()) {
      std::string_view g = raw.guard;
      if (g.front() == '!') in.guard_negated = true, g.remove_prefix(1);
      Operand p;
      std::string why;
      if (!ctx.operand(g, &p, &why) || p.kind != Kind::reg) return fail("cannot read the guard " + raw.guard);
      in.guard = p.reg;
    }
    const DecodeFn family = table.find(raw.op);
    if (family == nullptr) return fail("unknown instruction " + raw.op);
    std::string why;
    if (!family(raw, ctx, &in, &why)) return fail("cannot run " + raw.op + (why.empty() ? "" : ": " + why));
    program.code.push_back(in);
  }
  return program;
}

}  // namespace norvel::emu::ptx
