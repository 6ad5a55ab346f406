#include "main/settings.hpp"

#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/output.hpp"

namespace norvel {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint64_t random_salt() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::optional<double> parse_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (iequals(body, "nan")) return std::nan("");
  // Validate the shape first; strtod accepts more (hex, leading blanks).
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<uint64_t> parse_seed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!(text.starts_with("0x") || text.starts_with("0X"))) return parse_unsigned(text);
  text.remove_prefix(2);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::string debug_quoted(std::string_view text) {
  auto escape = [](char32_t c) -> std::optional<std::string> {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\0': return "\\0";
      default:
        if (is_terminal_control(c)) return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        return std::nullopt;
    }
  };
  return "\"" + escaped_text(text, escape) + "\"";
}

uint64_t client_salt() {
  auto text = env_text("NORVEL_NONCE_SEED");
  if (!text) return random_salt();
  if (auto v = parse_seed(*text)) return *v;
  eprintf("[norvel-gpu-miner] NORVEL_NONCE_SEED={} is not a u64; using a random salt\n", debug_quoted(*text));
  return random_salt();
}

RunSettings read_run_settings() {
  RunSettings s;
  if (auto t = env_text("HASHRATE_INTERVAL"))
    if (auto v = parse_float(*t)) s.interval = *v;
  s.no_submit = env_set("NO_SUBMIT");
  s.refetch_every = env_unsigned("REFETCH_EVERY", s.no_submit ? 0 : 4);
  return s;
}

bool autotune_requested() {
  auto v = env_text("NORVEL_AUTOTUNE");
  return v && (*v == "1" || *v == "true");
}

}  // namespace norvel
