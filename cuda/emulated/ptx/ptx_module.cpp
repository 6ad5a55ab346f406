#include "emulated/ptx/ptx_module.hpp"

#include <cctype>
#include <map>

namespace norvel::emu::ptx {
namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at top-level commas (not inside [], {} or ()).
std::vector<std::string> split_operands(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '[' || c == '{' || c == '(') ++depth;
    if (c == ']' || c == '}' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (!trim(s.substr(start)).empty()) out.emplace_back(trim(s.substr(start)));
  return out;
}

uint32_t type_bits(std::string_view t) {
  if (t == ".pred") return 1;
  if (t.size() < 3) return 0;
  const std::string_view n = t.substr(2);
  if (n == "8") return 8;
  if (n == "16") return 16;
  if (n == "32") return 32;
  if (n == "64") return 64;
  return 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Module> run(std::string* error) {
    Module m;
    while (skip_space(), pos_ < text_.size()) {
      const size_t stmt_line = line_;
      // .version, .target and .address_size end with their line.
      const std::string_view here = text_.substr(pos_);
      if (here.starts_with(".version") || here.starts_with(".target") || here.starts_with(".address_size")) {
        const std::string_view stmt = trim(read_until("\n"));
        if (stmt.starts_with(".target")) m.target = std::string(trim(stmt.substr(7)));
        continue;
      }
      std::string_view stmt = read_until(";{");
      if (pos_ >= text_.size()) return fail(error, stmt_line, "statement without its end");
      const char end = text_[pos_++];
      stmt = trim(stmt);
      if (stmt.find(".entry") != std::string_view::npos) {
        if (end != '{') return fail(error, stmt_line, "entry without a body");
        Entry e;
        if (!entry_header(stmt, &e)) return fail(error, stmt_line, "cannot read the entry header");
        if (!body(&e)) return fail(error, err_line_, err_);
        m.entries.push_back(std::move(e));
      } else if (end == '{') {
        return fail(error, stmt_line, "unexpected block at module level");
      } else if (stmt.starts_with(".shared") || stmt.starts_with(".extern .shared")) {
        Variable v;
        if (!shared(stmt, &v)) return fail(error, stmt_line, "cannot read the shared declaration");
        m.shared.push_back(std::move(v));
      } else if (!(stmt.starts_with(".global") || stmt.starts_with(".extern") ||
                   stmt.starts_with(".const"))) {
        return fail(error, stmt_line, "unknown module statement: " + std::string(stmt.substr(0, 40)));
      }
    }
    return m;
  }

 private:
  std::optional<Module> fail(std::string* error, size_t line, const std::string& what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return std::nullopt;
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') ++line_;
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (text_.compare(pos_, 2, "//") == 0) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.compare(pos_, 2, "/*") == 0) {
        const size_t e = text_.find("*/", pos_ + 2);
        for (size_t i = pos_; i < std::min(e, text_.size()); ++i) line_ += text_[i] == '\n';
        pos_ = e == std::string_view::npos ? text_.size() : e + 2;
      } else {
        return;
      }
    }
  }

  // Text up to (not including) the first of stops outside quotes; comments
  // become spaces.
  std::string_view read_until(std::string_view stops) {
    buf_.clear();
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!quoted && stops.find(c) != std::string_view::npos) break;
      if (!quoted && (text_.compare(pos_, 2, "//") == 0 || text_.compare(pos_, 2, "/*") == 0)) {
        skip_space();
        buf_ += ' ';
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == '\n') ++line_;
      buf_ += c;
      ++pos_;
    }
    return buf_;
  }

  // The rest of an instruction whose operands hold braces, up to its ';'
  // (appended to what read_until left in buf_).
  std::string_view read_statement_rest() {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ';' && depth == 0) break;
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c == '\n') ++line_;
      buf_ += c;
      ++pos_;
    }
    return buf_;
  }

  bool entry_header(std::string_view stmt, Entry* e) {
    const size_t at = stmt.find(".entry");
    const size_t open = stmt.find('(', at);
    const size_t close = stmt.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    e->name = std::string(trim(stmt.substr(at + 6, open - at - 6)));
    uint32_t offset = 0;
    for (const std::string& p : split_operands(stmt.substr(open + 1, close - open - 1))) {
      Param param;
      std::vector<std::string_view> words;
      for (size_t i = 0; i < p.size();) {
        while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
        size_t j = i;
        while (j < p.size() && !std::isspace(static_cast<unsigned char>(p[j]))) ++j;
        if (j > i) words.emplace_back(std::string_view(p).substr(i, j - i));
        i = j;
      }
      if (words.size() < 3 || words[0] != ".param") return false;
      uint32_t bits = 0, count = 1;
      for (size_t w = 1; w + 1 < words.size(); ++w) {
        if (words[w] == ".align") param.align = uint32_t(std::stoul(std::string(words[++w])));
        else if (type_bits(words[w]) > 1) bits = type_bits(words[w]);
      }
      std::string_view name = words.back();
      if (const size_t br = name.find('['); br != std::string_view::npos) {
        count = uint32_t(std::stoul(std::string(name.substr(br + 1))));
        name = name.substr(0, br);
      }
      if (bits == 0) return false;
      param.name = std::string(name);
      param.size = bits / 8 * count;
      if (param.align == 0) param.align = bits / 8;
      offset = (offset + param.align - 1) / param.align * param.align;
      param.offset = offset;
      offset += param.size;
      e->params.push_back(std::move(param));
    }
    return true;
  }

  struct Scope {
    int parent = -1;
    std::map<std::string, std::string, std::less<>> names;   // declared register -> unique name
    std::map<std::string, int, std::less<>> labels;          // label -> instruction index
  };

  bool error(size_t line, std::string what) {
    err_line_ = line;
    err_ = std::move(what);
    return false;
  }

  std::string resolve(std::string_view text, int scope) const {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (!ident_char(text[i]) || (i > 0 && (ident_char(text[i - 1]) || text[i - 1] == '.'))) {
        out += text[i++];
        continue;
      }
      size_t j = i;
      while (j < text.size() && ident_char(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      std::string found(word);
      for (int s = scope; s >= 0; s = scopes_[s].parent) {
        if (auto it = scopes_[s].names.find(word); it != scopes_[s].names.end()) {
          found = it->second;
          break;
        }
      }
      out += found;
      i = j;
    }
    return out;
  }

  bool declare(std::string_view stmt, int scope, Entry* e, size_t line) {
    // ".reg .b32 %r<12>" or ".reg .pred a, b"
    std::string_view rest = trim(stmt.substr(4));
    const size_t sp = rest.find_first_of(" \t");
    if (sp == std::string_view::npos) return error(line, "cannot read the register declaration");
    const uint32_t bits = type_bits(rest.substr(0, sp));
    if (bits == 0) return error(line, "unknown register type " + std::string(rest.substr(0, sp)));
    for (const std::string& d : split_operands(rest.substr(sp))) {
      auto add = [&](const std::string& name) {
        const std::string unique = scope == 0 ? name : name + "#" + std::to_string(scope);
        scopes_[scope].names[name] = unique;
        e->registers.push_back(Register{unique, bits});
      };
      if (const size_t lt = d.find('<'); lt != std::string::npos) {
        const int n = std::stoi(d.substr(lt + 1));
        for (int i = 0; i < n; ++i) add(d.substr(0, lt) + std::to_string(i));
      } else {
        add(d);
      }
    }
    return true;
  }

  // ".shared .align 4 .b8 name[128]"; ".extern .shared .align 16 .b8 name[]"
  bool shared(std::string_view stmt, Variable* out) {
    Variable v;
    const size_t al = stmt.find(".align");
    if (al != std::string_view::npos) v.align = uint32_t(std::stoul(std::string(stmt.substr(al + 6))));
    const size_t br = stmt.find('['), close = stmt.find(']');
    const size_t sp = stmt.rfind(' ', br);
    if (br == std::string_view::npos || close == std::string_view::npos || sp == std::string_view::npos) return false;
    const size_t t = stmt.rfind(".b", sp);
    const uint32_t bits = t == std::string_view::npos ? 0 : type_bits(stmt.substr(t, stmt.find(' ', t) - t));
    if (bits < 8) return false;
    v.name = std::string(stmt.substr(sp + 1, br - sp - 1));
    const std::string count(trim(stmt.substr(br + 1, close - br - 1)));
    v.dynamic = count.empty();
    if (v.dynamic != stmt.starts_with(".extern")) return false;
    if (!v.dynamic) v.bytes = bits / 8 * uint32_t(std::stoul(count));
    *out = std::move(v);
    return true;
  }

  bool body(Entry* e) {
    scopes_.assign(1, Scope{});
    std::vector<int> stack{0};
    struct Branch {
      size_t instruction;
      std::string label;
      int scope;
    };
    std::vector<Branch> branches;
    while (skip_space(), pos_ < text_.size()) {
      size_t line = line_;  // of the instruction's first character, once labels are read
      const char c = text_[pos_];
      if (c == '{') {
        ++pos_;
        Scope inner;
        inner.parent = stack.back();
        scopes_.push_back(std::move(inner));
        stack.push_back(int(scopes_.size()) - 1);
        continue;
      }
      if (c == '}') {
        ++pos_;
        stack.pop_back();
        if (stack.empty()) break;
        continue;
      }
      std::string_view stmt = read_until(";{}");
      // A brace after an opcode opens a vector operand, not a scope.
      if (pos_ < text_.size() && text_[pos_] == '{' && !trim(stmt).empty() && trim(stmt).back() != ':') {
        stmt = read_statement_rest();
      }
      auto advance_lines = [&](std::string_view consumed) {
        for (char ch : consumed) line += ch == '\n';
      };
      {
        const std::string_view t = trim(stmt);
        advance_lines(stmt.substr(0, size_t(t.data() - stmt.data())));
        stmt = t;
      }
      // Labels end with ':' and may precede a statement on the same line.
      while (true) {
        size_t k = 0;
        while (k < stmt.size() && ident_char(stmt[k])) ++k;
        if (k == 0 || k >= stmt.size() || stmt[k] != ':') break;
        scopes_[stack.back()].labels[std::string(stmt.substr(0, k))] = int(e->code.size());
        const std::string_view t = trim(stmt.substr(k + 1));
        advance_lines(stmt.substr(0, size_t(t.data() - stmt.data())));
        stmt = t;
      }
      if (pos_ < text_.size() && text_[pos_] == ';') ++pos_;
      if (stmt.empty()) continue;
      if (stmt.starts_with(".reg")) {
        if (!declare(stmt, stack.back(), e, line)) return false;
        continue;
      }
      if (stmt.starts_with(".pragma") || stmt.starts_with(".loc ") || stmt.starts_with(".maxntid") ||
          stmt.starts_with(".reqntid") || stmt.starts_with(".minnctapersm") || stmt.starts_with(".maxnreg")) {
        continue;
      }
      if (stmt.starts_with(".shared")) {
        Variable v;
        if (!shared(stmt, &v) || v.dynamic) return error(line, "cannot read the shared declaration");
        e->shared.push_back(std::move(v));
        continue;
      }
      if (stmt.front() == '.') return error(line, "unknown declaration in an entry: " + std::string(stmt.substr(0, 40)));
      Instruction in;
      in.line = int(line);
      if (stmt.front() == '@') {
        const size_t sp = stmt.find_first_of(" \t");
        in.guard = resolve(stmt.substr(1, sp - 1), stack.back());
        stmt = trim(stmt.substr(sp));
      }
      const size_t sp = stmt.find_first_of(" \t");
      in.op = std::string(stmt.substr(0, sp));
      if (sp != std::string_view::npos) {
        for (const std::string& o : split_operands(stmt.substr(sp))) in.operands.push_back(resolve(o, stack.back()));
      }
      if (in.op.starts_with("bra")) {
        if (in.operands.size() != 1) return error(line, "a branch names one label");
        branches.push_back(Branch{e->code.size(), in.operands[0], stack.back()});
      }
      e->code.push_back(std::move(in));
    }
    for (const Branch& b : branches) {
      int target = -1;
      for (int s = b.scope; s >= 0 && target < 0; s = scopes_[s].parent) {
        if (auto it = scopes_[s].labels.find(b.label); it != scopes_[s].labels.end()) target = it->second;
      }
      if (target < 0) return error(size_t(e->code[b.instruction].line), "unknown label " + b.label);
      e->code[b.instruction].target = target;
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::string buf_;
  std::vector<Scope> scopes_;
  size_t err_line_ = 0;
  std::string err_;
};

}  // namespace

const Entry* Module::find(std::string_view name) const {
  for (const Entry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::optional<Module> parse(std::string_view text, std::string* error) { return Parser(text).run(error); }

}  // namespace norvel::emu::ptx
