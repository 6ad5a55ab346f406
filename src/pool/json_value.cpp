#include "pool/json_value.hpp"

#include <yajl/yajl_parse.h>

#include "base/utf8.hpp"

namespace norvel::pool {
namespace {

// Deeper documents are refused: values are freed and written recursively, and
// a pool must not be able to exhaust the stack.
constexpr size_t kMaxDepth = 512;

// Builds the value from the reader's callbacks. Numbers arrive as their
// received text, never converted, so no number is too long or too large.
class Builder {
 public:
  static const yajl_callbacks callbacks;

  JsonValue take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static Builder& self(void* ctx) { return *static_cast<Builder*>(ctx); }
  static std::string_view text(const unsigned char* s, size_t n) { return {reinterpret_cast<const char*>(s), n}; }

  static int on_null(void* ctx) { return self(ctx).put(JsonValue()); }
  static int on_boolean(void* ctx, int b) { return self(ctx).put(JsonValue(b != 0)); }
  static int on_number(void* ctx, const char* s, size_t n) {
    return self(ctx).put(JsonValue(JsonValue::Number{std::string(s, n)}));
  }
  static int on_string(void* ctx, const unsigned char* s, size_t n) {
    Builder& b = self(ctx);
    if (!b.check_text(text(s, n))) return 0;
    return b.put(JsonValue(std::string(text(s, n))));
  }
  static int on_key(void* ctx, const unsigned char* s, size_t n) {
    Builder& b = self(ctx);
    if (!b.check_text(text(s, n))) return 0;
    b.key_.assign(text(s, n));
    return 1;
  }
  static int on_start_map(void* ctx) { return self(ctx).open(JsonValue(JsonValue::Object{})); }
  static int on_start_array(void* ctx) { return self(ctx).open(JsonValue(JsonValue::Array{})); }
  static int on_end(void* ctx) {
    self(ctx).stack_.pop_back();
    return 1;
  }

  // The reader checks the bytes of a string but not what its \u escapes
  // decode to: an unpaired surrogate would become bytes that are no UTF-8.
  bool check_text(std::string_view decoded) {
    return is_valid_utf8(decoded) || fail("a \\u escape is an unpaired surrogate");
  }

  // Places `v` where the reader is: as the root, into the open array, or as
  // the member of the open object under the last key (a later one replaces).
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* top = stack_.back();
    if (auto* a = top->as_array()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    auto& slot = (*top->as_object())[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(JsonValue v) {
    if (!count_value()) return false;
    place(std::move(v));
    return true;
  }
  bool open(JsonValue container) {
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (!count_value()) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool count_value() {
    if (++values_ > kMaxJsonValues) return fail(fmt::format("more than {} values", kMaxJsonValues));
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; pointers stay valid while they are open
  std::string key_;
  std::string error_;
  size_t values_ = 0;
};

// The number callback stands in for the integer and double ones.
const yajl_callbacks Builder::callbacks = {
    on_null, on_boolean, nullptr, nullptr, on_number, on_string,
    on_start_map, on_key, on_end, on_start_array, on_end,
};

// The reader's own message, without its trailing line end.
std::string reader_error(yajl_handle handle) {
  unsigned char* raw = yajl_get_error(handle, 0, nullptr, 0);
  std::string message(reinterpret_cast<const char*>(raw));
  yajl_free_error(handle, raw);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

void dump_to(const JsonValue& v, std::string& out) {
  if (v.is_null()) {
    out += "null";
  } else if (auto* b = v.as_bool()) {
    out += *b ? "true" : "false";
  } else if (auto* n = v.as_number()) {
    out += n->text;
  } else if (auto* s = v.as_string()) {
    out += json_string(*s);
  } else if (auto* a = v.as_array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      dump_to((*a)[i], out);
    }
    out += ']';
  } else if (auto* o = v.as_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, m] : *o) {
      if (!first) out += ',';
      first = false;
      out += json_string(k);
      out += ':';
      dump_to(m, out);
    }
    out += '}';
  }
}

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string JsonValue::dump() const {
  std::string out;
  dump_to(*this, out);
  return out;
}

Result<JsonValue> parse_json(std::string_view text) {
  Builder builder;
  std::unique_ptr<std::remove_pointer_t<yajl_handle>, decltype(&yajl_free)> handle(
      yajl_alloc(&Builder::callbacks, nullptr, &builder), yajl_free);
  NORVEL_INVARIANT(handle != nullptr, "cannot allocate the JSON reader");
  yajl_status status =
      yajl_parse(handle.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (status == yajl_status_ok) status = yajl_complete_parse(handle.get());
  if (status == yajl_status_client_canceled) return Error(builder.error());
  if (status != yajl_status_ok) return Error(reader_error(handle.get()));
  return builder.take_root();
}
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace norvel::pool
