#include "pool/json_value.hpp"

#include <iterator>

#include <nlohmann/json.hpp>

namespace norvel::pool {
namespace {

// Deeper documents are refused: values are freed and written recursively, and
// a pool must not be able to exhaust the stack.
constexpr size_t kMaxDepth = 512;

// A character iterator that publishes how far the parser has read, so that a
// number's text can be taken from the input itself: the parser's own callbacks
// give integers only as values ("-0" would come back as "0").
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** read_up_to) : p_(p), read_up_to_(read_up_to) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *read_up_to_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** read_up_to_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::string_view text) : text_(text), read_up_to_(text.data()) {}

  const char** read_up_to() { return &read_up_to_; }
  JsonValue take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(JsonValue()); }
  bool boolean(bool v) override { return put(JsonValue(v)); }
  bool number_integer(number_integer_t) override { return put_number(); }
  bool number_unsigned(number_unsigned_t) override { return put_number(); }
  bool number_float(number_float_t, const string_t&) override { return put_number(); }
  bool string(string_t& s) override { return put(JsonValue(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(JsonValue(JsonValue::Object{})); }
  bool start_array(std::size_t) override { return open(JsonValue(JsonValue::Array{})); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    // nlohmann's texts start with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return fail(std::string(what));
  }

 private:
  // The parser has read one character past a number unless the number ends
  // the input; a number's own text is a run of number characters.
  bool put_number() {
    size_t end = static_cast<size_t>(read_up_to_ - text_.data());
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && is_number_char(text_[begin - 1])) --begin;
    return put(JsonValue(JsonValue::Number{std::string(text_.substr(begin, end - begin))}));
  }

  // Places `v` where the parser is: as the root, into the open array, or as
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
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view text_;
  const char* read_up_to_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;  // open containers; pointers stay valid while they are open
  std::string key_;
  std::string error_;
  size_t values_ = 0;
};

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
  Builder builder(text);
  TrackingIterator first(text.data(), builder.read_up_to());
  TrackingIterator last(text.data() + text.size(), builder.read_up_to());
  if (!nlohmann::json::sax_parse(first, last, &builder)) {
    return Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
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
