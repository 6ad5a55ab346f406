// The emulated devices of each variant in this directory's CMakeLists.txt, a
// context on one of them, and what the process's search path (fused,
// separate or plain, named in NORVEL_TEST_SEARCH_PATH) makes of a hit.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>

#include "include/norvelkernel.h"
#include "search_cases.hpp"

namespace kernel_gemm_test {

enum class Path { fused, separate, plain };

inline Path expected_path() {
  const char* v = std::getenv("NORVEL_TEST_SEARCH_PATH");
  const std::string s = v == nullptr ? "fused" : v;
  return s == "plain" ? Path::plain : s == "separate" ? Path::separate : Path::fused;
}

struct Variant {
  const char* name;
  int device;
  const char* forced;  // NORVEL_KERNEL_VARIANT, or null
  bool hopper;
};
inline constexpr Variant kVariants[] = {
    {"sm89", 0, nullptr, false},
    {"sm120a", 1, nullptr, false},
    {"fallback", 2, nullptr, false},
    {"h100tma", 3, nullptr, true},
};

// Hopper GPUs of one and of two multiprocessors, on which the persistent
// search's blocks walk several block tiles each.
inline constexpr Variant kHopperOneSm{"h100tma_1sm", 6, nullptr, true};
inline constexpr Variant kHopperTwoSms{"h100tma_2sms", 7, nullptr, true};

inline void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// True when the device code itself runs (NORVEL_EMULATED_EXEC=ptx), not the twins.
inline bool ptx_mode() {
  const char* v = std::getenv("NORVEL_EMULATED_EXEC");
  return v != nullptr && std::string(v) == "ptx";
}

// A context that could not be made ends its test with a failure (the
// exception), never with a later call on a null handle.
class Context {
 public:
  Context(const Variant& v, const Attempt& at) {
    if (v.forced != nullptr) setenv("NORVEL_KERNEL_VARIANT", v.forced, 1);
    h_ = zq_init(v.device, int32_t(at.m), int32_t(at.n), int32_t(at.k), int32_t(at.layout.n_row_tiles),
                 int32_t(at.layout.n_col_tiles), at.layout.ro2ri.data(), at.layout.co2ci.data());
    unsetenv("NORVEL_KERNEL_VARIANT");
    if (h_ == nullptr) throw std::runtime_error(std::string("zq_init failed on the GPU of ") + v.name);
  }
  ~Context() { zq_free(h_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ZqHandle* get() const { return h_; }

 private:
  ZqHandle* h_ = nullptr;
};

// zq_mine of the attempt's noised matrices and Y with the target.
inline int32_t mine(const Context& c, const Attempt& at, const norvel::U256& target) {
  const auto t = le_bytes(target);
  return zq_mine(c.get(), at.witness.a_noised.data(), at.witness.b_noised.data(), at.witness.jackpot_key.data(),
                 t.data());
}

// What the search of this process's path returns when `best` is the only
// tile at or below the target.
inline int32_t expected_hit(int32_t best) { return expected_path() == Path::plain ? -1 : best; }

inline SliceRule rule_for(const Variant& v) {
  return v.hopper && expected_path() == Path::fused ? SliceRule::repeat_last : SliceRule::zeros;
}

}  // namespace kernel_gemm_test
