// The values of the search's tuning switches that are read at attribute and
// launch time (the once-per-process path switches have CTest cases of their own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "gemm/search_switches.hpp"

namespace {

namespace sw = norvel::gemm::NORVEL_VARIANT_NS;
using norvel::dev::CacheConfig;

// A null value removes the variable, so the unset case goes through the same loop as the set ones;
// the 1 passed to setenv overwrites the previous case's value.
void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// As tested, a leading 1 counts even with trailing text or a leading space and plus sign, words
// match case-sensitively (L1 gives nothing), and 0, 2, empty or unset give no preference.
TEST(FuncCacheConfig, ValuesChooseThePreference) {
  const struct {
    const char* value;
    std::optional<CacheConfig> want;
  } cases[] = {
      {"1", CacheConfig::prefer_shared},  {"1x", CacheConfig::prefer_shared}, {" +1", CacheConfig::prefer_shared},
      {"shared", CacheConfig::prefer_shared}, {"l1", CacheConfig::prefer_l1}, {"none", CacheConfig::prefer_none},
      {"L1", std::nullopt}, {"2", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    set_or_unset("FUNC_CACHE_CONFIG", c.value);
    EXPECT_EQ(sw::cache_preference(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Unsetting after the loop keeps the last case's value from reaching later tests in the same
  // process.
  unsetenv("FUNC_CACHE_CONFIG");
}

// A value whose leading number is not positive, or that has none, falls back to 1; 3x shows that
// text after the digits is ignored.
TEST(PersistentCtasPerSm, OnlyAPositiveLeadingNumberCounts) {
  const struct {
    const char* value;
    long want;
  } cases[] = {{nullptr, 1}, {"2", 2}, {"3x", 3}, {"0", 1}, {"-3", 1}, {"x", 1}, {"", 1}};
  for (const auto& c : cases) {
    set_or_unset("NORVEL_HOPPER_TMA_PERSISTENT_CTAS_PER_SM", c.value);
    EXPECT_EQ(sw::persistent_ctas_per_sm(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("NORVEL_HOPPER_TMA_PERSISTENT_CTAS_PER_SM");
}

}  // namespace
