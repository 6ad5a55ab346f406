/*
 * Checks a host text in one pass, tracking the current label's length, whether it is all digits,
 * and the previous character.
 */
#include "pool/tls_server_name.hpp"

namespace norvel::pool {

bool is_valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label_len = 0;
  bool all_digits = true;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label_len == 0 || prev == '-') return false;
      label_len = 0;
      all_digits = true;
    } else {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      if (!digit && !letter && c != '-') return false;
      if (c == '-' && label_len == 0) return false;
      if (++label_len > 63) return false;
      all_digits = all_digits && digit;
    }
    prev = c;
  }
  return prev != '-' && !all_digits;
}

}  // namespace norvel::pool
