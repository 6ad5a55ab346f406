#include "main/settings.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

TEST(Settings, FloatForm) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"10", 10.0},   {"0.2", 0.2},    {"-3", -3.0},       {"+1e2", 100.0}, {".5", 0.5},
               {"5.", 5.0},    {"1E-1", 0.1},   {"InFinity", HUGE_VAL}, {"-inf", -HUGE_VAL},
               {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
               {"1e", std::nullopt}, {".", std::nullopt}, {"infx", std::nullopt}};
  for (const auto& c : cases) {
    auto v = parse_float(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
  auto nan = parse_float("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Settings, SeedForms) {
  EXPECT_EQ(parse_seed("  0x1F \t"), 31u);
  EXPECT_EQ(parse_seed("0X+ff"), 255u);
  EXPECT_EQ(parse_seed("+42"), 42u);
  EXPECT_EQ(parse_seed("0xFFFFFFFFFFFFFFFF"), UINT64_MAX);
  for (const char* bad : {"0x", "12abc", "0x1g", "0x10000000000000000", "18446744073709551616", "", "-1"})
    EXPECT_FALSE(parse_seed(bad).has_value()) << bad;
}

TEST(Settings, ClientSaltFromTheEnvironment) {
  setenv("NORVEL_NONCE_SEED", " 0x1F ", 1);
  EXPECT_EQ(client_salt(), 31u);
  setenv("NORVEL_NONCE_SEED", "12abc", 1);
  testing::internal::CaptureStderr();
  client_salt();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[norvel-gpu-miner] NORVEL_NONCE_SEED=\"12abc\" is not a u64; using a random salt\n");
  unsetenv("NORVEL_NONCE_SEED");
  testing::internal::CaptureStderr();
  uint64_t a = client_salt(), b = client_salt();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(a, b);  // two draws of 64 random bits
}

TEST(Settings, DebugQuoting) {
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  EXPECT_EQ(debug_quoted("\x01"), "\"\\u{1}\"");
  // What a pool answers in developer mode: terminal controls escaped, a long
  // text cut.
  EXPECT_EQ(debug_quoted("\u009b\u202e\u2069é"), "\"\\u{9b}\\u{202e}\\u{2069}é\"");
  EXPECT_EQ(debug_quoted(std::string(5000, 'x')), "\"" + std::string(1000, 'x') + "\u2026 (5000 bytes)\"");
}

TEST(Settings, RunSettingsDefaultsFollowNoSubmit) {
  for (const char* v : {"HASHRATE_INTERVAL", "NO_SUBMIT", "REFETCH_EVERY"}) unsetenv(v);
  RunSettings d = read_run_settings();
  EXPECT_EQ(d.interval, 10.0);
  EXPECT_FALSE(d.no_submit);
  EXPECT_EQ(d.refetch_every, 4u);
  setenv("NO_SUBMIT", "", 1);
  setenv("HASHRATE_INTERVAL", "0.2", 1);
  RunSettings n = read_run_settings();
  EXPECT_TRUE(n.no_submit);
  EXPECT_EQ(n.refetch_every, 0u);
  EXPECT_EQ(n.interval, 0.2);
  setenv("REFETCH_EVERY", "7", 1);
  setenv("HASHRATE_INTERVAL", "fast", 1);
  RunSettings r = read_run_settings();
  EXPECT_EQ(r.refetch_every, 7u);
  EXPECT_EQ(r.interval, 10.0);
  for (const char* v : {"HASHRATE_INTERVAL", "NO_SUBMIT", "REFETCH_EVERY"}) unsetenv(v);
}

TEST(Settings, AutotuneOnlyForExactWords) {
  for (auto [text, on] : {std::pair{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {" 1", false}}) {
    setenv("NORVEL_AUTOTUNE", text, 1);
    EXPECT_EQ(autotune_requested(), on) << text;
  }
  unsetenv("NORVEL_AUTOTUNE");
  EXPECT_FALSE(autotune_requested());
}

}  // namespace
}  // namespace norvel
