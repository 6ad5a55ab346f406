// Error values with a chain of context messages, and Result<T>.
//
// Formats: message() is the outermost message ("{}"), chain() joins the whole
// chain outermost first with ": " ("{:#}"), report() is the exit report
// ("{:?}"): the outermost message, then a blank line, "Caused by:" and the
// indented causes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace norvel {

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  template <typename... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in an outer context message.
  Error context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const;
  std::string report() const;

 private:
  std::vector<std::string> messages_;  // outermost first
};

// Ends the calling thread's work with a broken-invariant message.
[[noreturn]] void invariant_failed(const std::string& message);

#define NORVEL_INVARIANT(cond, msg)                      \
  do {                                                   \
    if (!(cond)) ::norvel::invariant_failed(msg);        \
  } while (0)

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds an outer context message to a failure; passes a success through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  T& checked() {
    if (!ok()) invariant_failed("value() of a failed Result: " + std::get<1>(v_).chain());
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*err_).context(std::move(outer));
  }

 private:
  std::optional<Error> err_;
};

}  // namespace norvel

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define NORVEL_TRY(expr)                                             \
  ({                                                                 \
    auto norvel_try_r_ = (expr);                                     \
    if (!norvel_try_r_.ok()) return std::move(norvel_try_r_).error(); \
    std::move(*norvel_try_r_);                                       \
  })

#define NORVEL_TRY_VOID(expr)                                        \
  do {                                                               \
    auto norvel_try_r_ = (expr);                                     \
    if (!norvel_try_r_.ok()) return std::move(norvel_try_r_).error(); \
  } while (0)
