// JSON values as the pool client reads them: every number keeps its received
// text, object members are kept sorted by key (a repeated key keeps its last
// value), and dump() writes compact text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace norvel::pool {

class JsonValue {
 public:
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  JsonValue() = default;  // null
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(Number n) : v_(std::move(n)) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }

  // Null pointers when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The member `key` of an object; null pointer for a missing key or a value
  // that is not an object.
  const JsonValue* member(std::string_view key) const;

  std::string dump() const;

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// The most values one text may hold. A parsed value costs some 30 times the
// bytes of its text ("0," becomes a tree node), so a count bounds what one
// hostile line may cost; real answers hold a few dozen.
inline constexpr size_t kMaxJsonValues = 4096;

// Parses one JSON text (white space around it allowed, nothing else) of at
// most kMaxJsonValues values.
Result<JsonValue> parse_json(std::string_view text);

// The text in JSON string encoding, double quotes included.
std::string json_string(std::string_view text);

}  // namespace norvel::pool
