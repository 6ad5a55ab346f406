// Unsigned 256-bit integer: targets and hash values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace norvel {

class U256 {
 public:
  constexpr U256() = default;
  constexpr explicit U256(uint64_t v) : limbs_{v, 0, 0, 0} {}

  static U256 max();
  // Decimal digits only; the empty text reads as 0.
  // Errors: "a character is not in the range 0-9", "the number is too large for the type".
  static Result<U256> from_decimal(std::string_view text);
  static U256 from_le_bytes(const std::array<uint8_t, 32>& bytes);
  static U256 from_le_bytes(const uint8_t* bytes32);

  std::array<uint8_t, 32> to_le_bytes() const;
  // Lower-case hexadecimal without leading zeros ("0" for zero).
  std::string to_hex() const;
  std::string to_decimal() const;

  // Product with a 64-bit factor; none when it does not fit in 256 bits.
  std::optional<U256> checked_mul(uint64_t factor) const;

  bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
  uint64_t limb(int i) const { return limbs_[i]; }  // 0 = least significant

  friend bool operator==(const U256&, const U256&) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    return std::strong_ordering::equal;
  }

 private:
  std::array<uint64_t, 4> limbs_{};  // little-endian limbs
};

}  // namespace norvel
