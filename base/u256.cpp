#include "base/u256.hpp"

#include <algorithm>

namespace norvel {

U256 U256::max() {
  U256 v;
  v.limbs_.fill(~uint64_t{0});
  return v;
}

std::optional<U256> U256::checked_mul(uint64_t factor) const {
  U256 out;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 p = static_cast<unsigned __int128>(limbs_[i]) * factor + carry;
    out.limbs_[i] = static_cast<uint64_t>(p);
    carry = p >> 64;
  }
  if (carry != 0) return std::nullopt;
  return out;
}

Result<U256> U256::from_decimal(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return Error("a character is not in the range 0-9");
  U256 v;
  for (char c : text) {
    auto times10 = v.checked_mul(10);
    if (!times10) return Error("the number is too large for the type");
    v = *times10;
    uint64_t add = static_cast<uint64_t>(c - '0');
    for (int i = 0; i < 4 && add; ++i) {
      uint64_t before = v.limbs_[i];
      v.limbs_[i] += add;
      add = v.limbs_[i] < before ? 1 : 0;
    }
    if (add) return Error("the number is too large for the type");
  }
  return v;
}

U256 U256::from_le_bytes(const uint8_t* b) {
  U256 v;
  for (int i = 0; i < 32; ++i) v.limbs_[i / 8] |= static_cast<uint64_t>(b[i]) << (8 * (i % 8));
  return v;
}

U256 U256::from_le_bytes(const std::array<uint8_t, 32>& bytes) { return from_le_bytes(bytes.data()); }

std::array<uint8_t, 32> U256::to_le_bytes() const {
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(limbs_[i / 8] >> (8 * (i % 8)));
  return out;
}

std::string U256::to_hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 63; i >= 0; --i) {
    unsigned nibble = static_cast<unsigned>(limbs_[i / 16] >> (4 * (i % 16))) & 0xf;
    if (out.empty() && nibble == 0) continue;
    out.push_back(digits[nibble]);
  }
  return out.empty() ? "0" : out;
}

std::string U256::to_decimal() const {
  if (is_zero()) return "0";
  std::string out;
  U256 v = *this;
  while (!v.is_zero()) {
    unsigned __int128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | v.limbs_[i];
      v.limbs_[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    out.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace norvel
