// The environment switches of the search. Included by the per-variant unit,
// so each variant caches its own decisions (function-local statics: filled
// once, safely under concurrent first use).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "device/device_types.hpp"
#include "host/switches.hpp"
#include "launch/variant.hpp"
#include "base/env.hpp"

namespace norvel::gemm::NORVEL_VARIANT_NS {

enum class SearchPath { plain, separate, fused };

// SKIP_BOUND wins over SEPARATE_BOUND, which wins over FUSED_BOUND; the later
// switches are not read while an earlier one decides. SKIP_BOUND is read once
// per process. The other two are read at every search, so that a program can
// steer one search to the separate path (for its transcript words) and the
// next to the fused one through its own environment.
inline SearchPath search_path() {
  static const bool skip = env_set("SKIP_BOUND");
  if (skip) return SearchPath::plain;
  if (env_set("SEPARATE_BOUND")) return SearchPath::separate;
  std::optional<std::string> const fused = env_text("FUSED_BOUND");
  return !fused || kernel::switch_on(fused) ? SearchPath::fused : SearchPath::separate;
}

// FUNC_CACHE_CONFIG: a leading decimal 1 or "shared" prefers shared memory,
// "l1" prefers L1, "none" sets no preference; anything else changes nothing.
inline std::optional<dev::CacheConfig> cache_preference() {
  std::optional<std::string> const value = env_text("FUNC_CACHE_CONFIG");
  if (!value) return std::nullopt;
  if (std::strtol(value->c_str(), nullptr, 10) == 1 || *value == "shared") return dev::CacheConfig::prefer_shared;
  if (*value == "l1") return dev::CacheConfig::prefer_l1;
  if (*value == "none") return dev::CacheConfig::prefer_none;
  return std::nullopt;
}

// NORVEL_HOPPER_TMA_PERSISTENT_CTAS_PER_SM, read at every launch: a leading
// decimal integer above 0, otherwise 1.
inline long persistent_ctas_per_sm() {
  std::optional<std::string> const value = env_text("NORVEL_HOPPER_TMA_PERSISTENT_CTAS_PER_SM");
  if (!value) return 1;
  long const n = std::strtol(value->c_str(), nullptr, 10);
  return n > 0 ? n : 1;
}

}  // namespace norvel::gemm::NORVEL_VARIANT_NS
