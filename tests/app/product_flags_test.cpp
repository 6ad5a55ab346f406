/*
 * Tests is_pool_mode, parse_product_flags and short_wallet: which command lines select pool mode,
 * how options are read in both the --opt=value and --opt value forms, and how environment
 * variables supply the pool endpoint, worker name, device list and manual shape. A successful
 * Result holding an empty optional means help was asked for. An error carries the message shown to
 * the user.
 */
#include "main/product_flags.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

// Each case starts from a clean environment of the variables it reads.
class ProductFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"POOL_HOST", "POOL_PORT", "COMPUTERNAME", "HOSTNAME", "NORVEL_GPUS", "NORVEL_M", "NORVEL_N"})
      unsetenv(v);
    // Tests that are not about the device list still get a known list.
    setenv("NORVEL_GPUS", "0", 1);
  }
  // Puts the program name first, as in argv.
  static Result<std::optional<ProductFlags>> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "norvel-gpu-miner");
    return parse_product_flags(args);
  }
  // On failure, records it and returns default flags, so the rest of the test still runs.
  static ProductFlags ok(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : ProductFlags{};
  }
  static std::string err(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().chain();
  }
};

// Pool mode needs some argument that starts with "--" or is exactly "-h", in any position, as
// "--w" after two numbers shows. "-v" and "-hx" do not count.
TEST(ModeSwitch, PoolModeNeedsTwoDashesOrDashH) {
  struct Case {
    std::vector<std::string> args;
    bool pool;
  } cases[] = {
      {{}, false},     {{"x"}, false},      {{"-"}, false},         {{"-v"}, false},
      {{"--"}, true},  {{"-h"}, true},      {{"1", "2", "--w"}, true}, {{"-hx"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(is_pool_mode(args), c.pool) << ::testing::PrintToString(c.args);
  }
}

// Only the first '=' splits an option from its value, so "a=b" stays whole. When an option is
// repeated, the last value wins. K defaults to 2048.
TEST_F(ProductFlagsTest, EqualsAndSeparateValuesAgree) {
  ProductFlags a = ok({"--wallet=abc", "--worker=r1"});
  ProductFlags b = ok({"--wallet", "abc", "--worker", "r1"});
  EXPECT_EQ(a.wallet, "abc");
  EXPECT_EQ(a.worker, "r1");
  EXPECT_EQ(b.wallet, a.wallet);
  EXPECT_EQ(b.worker, a.worker);
  EXPECT_EQ(a.k, 2048u);
  EXPECT_EQ(ok({"--wallet=a=b"}).wallet, "a=b");
  EXPECT_EQ(ok({"--wallet", "x", "--wallet", "y"}).wallet, "y");
}

// Options are matched case-sensitively. A bare "--" is an unknown option, and an empty --wallet
// value counts as missing.
TEST_F(ProductFlagsTest, Errors) {
  const std::string missing = "missing --wallet <address> (try --help)";
  EXPECT_EQ(err({"--wallet"}), missing);
  EXPECT_EQ(err({"--wallet="}), missing);
  EXPECT_EQ(err({"--worker", "w"}), missing);
  EXPECT_EQ(err({"--"}), "unknown option '--' (try --help)");
  EXPECT_EQ(err({"--WALLET=x"}), "unknown option '--WALLET' (try --help)");
  // --wallet takes "--gpus" as its value; then "0" is an unknown option.
  EXPECT_EQ(err({"--wallet", "--gpus", "0"}), "unknown option '0' (try --help)");
  // Options are handled in order, so the unknown option is reported before --help is reached.
  EXPECT_EQ(err({"--bogus", "--help"}), "unknown option '--bogus' (try --help)");
  const std::string gpus = "--gpus must be comma-separated device ids, e.g. 0,1";
  // An empty list, or one with no usable id, is an error.
  EXPECT_EQ(err({"--wallet=w", "--gpus="}), gpus);
  EXPECT_EQ(err({"--wallet=w", "--gpus", ",x"}), gpus);
}

// Help ends parsing where it appears, so a later --bogus is never seen. "-h=ignored" also counts
// as help.
TEST_F(ProductFlagsTest, HelpEndsParsingEvenBeforeLaterErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--wallet", "w", "--help"},
                                        {"-h=ignored", "--bogus"}, {"--help"}}) {
    auto r = parse(args);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST_F(ProductFlagsTest, DeviceList) {
  // Entries that are not numbers, such as "" and "x", are skipped, while " 3" is accepted.
  // Duplicates and -1 are kept as given. --gpus with no value, or no --gpus at all, falls back to
  // NORVEL_GPUS.
  EXPECT_EQ(ok({"--wallet=w", "--gpus", "1,,x, 3"}).gpus, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ok({"--wallet=w", "--gpus=2,+2,-1"}).gpus, (std::vector<int32_t>{2, 2, -1}));
  setenv("NORVEL_GPUS", "4, 5", 1);
  EXPECT_EQ(ok({"--wallet=w", "--gpus"}).gpus, (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(ok({"--wallet=w"}).gpus, (std::vector<int32_t>{4, 5}));
}

// The worker comes from --worker, then COMPUTERNAME, then HOSTNAME, then "rig". Empty or invalid
// text in a variable counts as unset. An explicitly empty --worker= gives "rig" even though
// HOSTNAME is set.
TEST_F(ProductFlagsTest, WorkerFallbacks) {
  EXPECT_EQ(ok({"--wallet=w"}).worker, "rig");
  setenv("HOSTNAME", "host1", 1);
  EXPECT_EQ(ok({"--wallet=w"}).worker, "host1");
  setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(ok({"--wallet=w", "--worker="}).worker, "rig");
  setenv("COMPUTERNAME", "pc", 1);
  EXPECT_EQ(ok({"--wallet=w"}).worker, "pc");
  setenv("COMPUTERNAME", "\xff", 1);  // not valid text: counts as unset
  EXPECT_EQ(ok({"--wallet=w"}).worker, "host1");
}

// An empty POOL_HOST is kept as empty. POOL_PORT accepts "+8080" and the maximum 65535, while
// 65536, "-1", "" and " 80" all fall back to 50001. A NORVEL_N that is not a number leaves
// manual_n at 0.
TEST_F(ProductFlagsTest, EnvironmentEndpointAndShape) {
  ProductFlags d = ok({"--wallet=w"});
  EXPECT_EQ(d.pool_host, NORVEL_DEFAULT_POOL_HOST);
  EXPECT_EQ(d.pool_port, 50001);
  EXPECT_EQ(d.manual_m, 0u);
  setenv("POOL_HOST", "", 1);
  EXPECT_EQ(ok({"--wallet=w"}).pool_host, "");
  struct Port {
    const char* text;
    uint16_t port;
  } ports[] = {{"+8080", 8080}, {"65535", 65535}, {"65536", 50001}, {"-1", 50001}, {"", 50001}, {" 80", 50001}};
  for (const auto& p : ports) {
    setenv("POOL_PORT", p.text, 1);
    EXPECT_EQ(ok({"--wallet=w"}).pool_port, p.port) << p.text;
  }
  setenv("NORVEL_M", "+512", 1);
  setenv("NORVEL_N", "x", 1);
  ProductFlags s = ok({"--wallet=w"});
  EXPECT_EQ(s.manual_m, 512u);
  EXPECT_EQ(s.manual_n, 0u);
}

// Up to 20 bytes are returned unchanged. A longer wallet becomes its first 10 bytes, "..." and its
// last 6 bytes, 19 bytes in all, which also holds for the 22-byte accented input.
TEST(ShortWallet, KeepsTwentyBytesAndShortensLonger) {
  EXPECT_EQ(short_wallet("abcdefghij0123456789"), "abcdefghij0123456789");
  EXPECT_EQ(short_wallet("abcdefghij0123456789K"), "abcdefghij...56789K");
  // A cut inside a multi-byte character must not fail.
  std::string accents;
  for (int i = 0; i < 11; ++i) accents += "\xc3\xa9";  // 22 bytes
  EXPECT_EQ(short_wallet(accents).size(), 19u);
}

}  // namespace
}  // namespace norvel
