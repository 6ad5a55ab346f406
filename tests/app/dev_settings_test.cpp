/*
 * Tests how read_dev_settings turns positional arguments and environment variables into developer
 * settings, which mode choose_mode picks from them, when hands_over allows handing work between
 * GPUs, and which matrix shapes dev_shape_error refuses. The fixture unsets every variable in
 * kDevVariables before and after each test, so each test starts from the defaults and leaves
 * nothing set for the next one.
 */
#include "main/dev_settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

// clear() unsets exactly these names, so a variable that a test sets must be listed here or it
// stays set for the tests that follow.
const char* const kDevVariables[] = {"POOL_HOST",   "POOL_PORT",  "MAX_SHARES",   "NO_SUBMIT", "LOG_HITS",
                                     "HASHRATE_INTERVAL", "REFETCH_EVERY", "USE_CPU", "HOST_NOISE",
                                     "DEVICE_NOISE", "FULL_AB",   "DUMMY_JOB"};

class DevSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kDevVariables) unsetenv(v);
  }
};

// The arguments after the program name are M, N and K in that order, with defaults 512x512x2048. A
// value that is not a plain number keeps its default, as with "x", "-64", the empty string, " 256"
// with its leading space, and 2^64, which overflows uint64_t. "+64" is read as 64, and arguments
// after the third (the "9") are ignored.
TEST_F(DevSettingsTest, PositionalShape) {
  struct Case {
    std::vector<std::string> args;
    uint64_t m, n, k;
  } cases[] = {{{"miner"}, 512, 512, 2048},
               {{"miner", "1024", "x"}, 1024, 512, 2048},
               {{"miner", "+64", "-64"}, 64, 512, 2048},
               {{"miner", "128", "256", "1024", "9"}, 128, 256, 1024},
               {{"miner", "18446744073709551616", "", " 256"}, 512, 512, 2048}};
  for (const auto& c : cases) {
    DevSettings s = read_dev_settings(c.args);
    EXPECT_EQ(s.m, c.m) << c.args.size();
    EXPECT_EQ(s.n, c.n) << c.args.size();
    EXPECT_EQ(s.k, c.k) << c.args.size();
  }
}

// Invalid values keep their defaults: 99999 does not fit a port, "-1" is not an unsigned count,
// and "soon" is not a number. By contrast, "0" for REFETCH_EVERY, HASHRATE_INTERVAL and MAX_SHARES
// is accepted as zero, and an empty POOL_HOST gives an empty host instead of the default.
TEST_F(DevSettingsTest, EnvironmentDefaultsAndFallbacks) {
  DevSettings d = read_dev_settings({"miner"});
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 8337);
  EXPECT_EQ(d.max_shares, 3u);
  EXPECT_EQ(d.interval, 5.0);
  EXPECT_EQ(d.refetch_every, 4u);
  EXPECT_FALSE(d.no_submit || d.log_hits || d.use_cpu || d.host_noise || d.device_noise || d.full_ab || d.dummy_job);

  setenv("POOL_PORT", "99999", 1);
  setenv("MAX_SHARES", "-1", 1);
  setenv("HASHRATE_INTERVAL", "soon", 1);
  setenv("REFETCH_EVERY", "0", 1);
  setenv("NO_SUBMIT", "", 1);  // presence, even empty
  DevSettings f = read_dev_settings({"miner"});
  EXPECT_EQ(f.host, "127.0.0.1");
  EXPECT_EQ(f.port, 8337);
  EXPECT_EQ(f.max_shares, 3u);
  EXPECT_EQ(f.interval, 5.0);
  EXPECT_EQ(f.refetch_every, 0u);  // unlike pool mode, NO_SUBMIT leaves it alone otherwise
  EXPECT_TRUE(f.no_submit);

  // The variables set above stay set, so g still has NO_SUBMIT and REFETCH_EVERY=0; only these
  // four values change.
  setenv("POOL_HOST", "", 1);
  setenv("POOL_PORT", "+9000", 1);
  setenv("HASHRATE_INTERVAL", "0", 1);
  setenv("MAX_SHARES", "0", 1);
  DevSettings g = read_dev_settings({"miner"});
  EXPECT_EQ(g.host, "");
  EXPECT_EQ(g.port, 9000);
  EXPECT_EQ(g.interval, 0.0);
  EXPECT_EQ(g.max_shares, 0u);
}

// The switches are checked in the order USE_CPU, HOST_NOISE, DEVICE_NOISE, FULL_AB, and the first
// one that is set decides the mode. With none set, the mode is resident. For example, FULL_AB
// together with DEVICE_NOISE gives device_noise.
TEST_F(DevSettingsTest, ModeIsTheFirstSwitchThatApplies) {
  struct Case {
    std::vector<const char*> set;
    DevMode mode;
    const char* text;
  } cases[] = {
      {{}, DevMode::resident, "GPU+full-bonly(2c-3: resident A, device B+commit+noise)"},
      {{"FULL_AB"}, DevMode::full, "GPU+full(2c-3: device A/B+commit+noise)"},
      {{"FULL_AB", "DEVICE_NOISE"}, DevMode::device_noise, "GPU+device-noise(2c)"},
      {{"HOST_NOISE", "DEVICE_NOISE"}, DevMode::host_noise, "GPU+host-noise(2b)"},
      {{"USE_CPU", "HOST_NOISE", "DEVICE_NOISE", "FULL_AB"}, DevMode::cpu, "CPU"},
  };
  for (const auto& c : cases) {
    // Each case sets a different subset of the switches, so the previous case's variables must be
    // removed first.
    clear();
    for (const char* v : c.set) setenv(v, "1", 1);
    DevMode mode = choose_mode(read_dev_settings({"miner"}));
    EXPECT_EQ(mode, c.mode) << c.text;
    EXPECT_EQ(mode_text(mode), c.text);
  }
}

// With default settings, hands_over needs at least two GPUs. full_ab does not prevent it, but any
// one of use_cpu, host_noise or device_noise does.
TEST_F(DevSettingsTest, HandOverNeedsTwoGpusAndNoHostWitness) {
  DevSettings s;
  EXPECT_TRUE(hands_over(s, 2));
  EXPECT_FALSE(hands_over(s, 1));
  s.full_ab = true;
  EXPECT_TRUE(hands_over(s, 3));
  // Each flag is set alone on a fresh default DevSettings, so one failure points to exactly one
  // flag.
  for (bool DevSettings::*flag : {&DevSettings::use_cpu, &DevSettings::host_noise, &DevSettings::device_noise}) {
    DevSettings t;
    t.*flag = true;
    EXPECT_FALSE(hands_over(t, 2));
  }
}

// On the GPU path, M must be a nonzero multiple of 128, N a multiple of 256 and K a nonzero
// multiple of 128, and an M of 2^31 is refused even though it is a multiple of 128. Without a GPU,
// M=64 passes but K=100 is still refused.
TEST_F(DevSettingsTest, ShapesOutsideTheBlocksAreRefused) {
  struct Case {
    uint64_t m, n, k;
    bool gpu, ok;
  } cases[] = {{512, 512, 2048, true, true},  {128, 256, 128, true, true},   {64, 512, 2048, true, false},
               {128, 128, 2048, true, false}, {128, 256, 100, true, false},  {128, 256, 0, true, false},
               {0, 256, 2048, true, false},   {64, 512, 2048, false, true},  {64, 512, 100, false, false},
               {1ull << 31, 256, 2048, true, false}};
  for (const auto& c : cases) {
    DevSettings s;
    s.m = c.m;
    s.n = c.n;
    s.k = c.k;
    EXPECT_EQ(!dev_shape_error(s, c.gpu).has_value(), c.ok) << c.m << "x" << c.n << "x" << c.k << " gpu=" << c.gpu;
  }
  DevSettings bad;
  bad.m = 64;
  // Only M differs from the defaults here, so the message shows 64x512x2048 together with all
  // three rules.
  EXPECT_EQ(dev_shape_error(bad, true),
            "shape 64x512x2048: M must be a multiple of 128, N a multiple of 256 and K a multiple of 128");
}

}  // namespace
}  // namespace norvel
