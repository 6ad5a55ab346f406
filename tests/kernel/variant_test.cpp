// Variant choice, dispatch and the exported symbol set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "emulated_gpus.hpp"
#include "include/norvelkernel.h"

namespace {

using kernel_test::Gpu;

// The handle's first field is the chosen variant.
int32_t variant_of(ZqHandle* h) { return *reinterpret_cast<const int32_t*>(h); }

int32_t chosen_variant(int device) {
  auto ro2ri = kernel_test::map_to_tile0(128), co2ci = kernel_test::map_to_tile0(256);
  ZqHandle* h = zq_init(device, 128, 256, 128, 1, 1, ro2ri.data(), co2ci.data());
  EXPECT_NE(h, nullptr);
  if (h == nullptr) return -1;
  const int32_t v = variant_of(h);
  zq_free(h);
  return v;
}

struct CapabilityCase {
  Gpu gpu;
  int32_t variant;
};

TEST(VariantChoice, FollowsTheComputeCapability) {
  unsetenv("NORVEL_KERNEL_VARIANT");
  const CapabilityCase cases[] = {{Gpu::kRtx4090, 0}, {Gpu::kA100, 3}, {Gpu::kRtx3090, 3},
                                  {Gpu::kH100, 2},    {Gpu::kRtx5090, 1}, {Gpu::kB200, 3}};
  for (const auto& c : cases) EXPECT_EQ(chosen_variant(c.gpu), c.variant) << "device " << c.gpu;
}

struct ForcedCase {
  const char* value;
  Gpu gpu;
  int32_t variant;
};

TEST(VariantChoice, ForcedValuesAreExactAndOthersIgnored) {
  const ForcedCase cases[] = {
      {"sm89", Gpu::kH100, 0},        {"sm_89", Gpu::kA100, 0},       {"sm120a", Gpu::kRtx4090, 1},
      {"sm_120a", Gpu::kRtx4090, 1},  {"h100tma", Gpu::kRtx4090, 2},  {"h100", Gpu::kA100, 2},
      {"h100", Gpu::kRtx5090, 2},     {"sm90a", Gpu::kRtx4090, 2},    {"sm_90a", Gpu::kRtx4090, 2},
      {"fallback", Gpu::kRtx4090, 3}, {"SM89", Gpu::kH100, 2},        {"", Gpu::kRtx5090, 1},
      {"sm89 ", Gpu::kH100, 2},       {"Fallback", Gpu::kRtx4090, 0},
  };
  for (const auto& c : cases) {
    setenv("NORVEL_KERNEL_VARIANT", c.value, 1);
    EXPECT_EQ(chosen_variant(c.gpu), c.variant) << '"' << c.value << "\" on device " << c.gpu;
  }
  unsetenv("NORVEL_KERNEL_VARIANT");
}

TEST(VariantChoice, AnUnknownDeviceGetsNoContext) {
  unsetenv("NORVEL_KERNEL_VARIANT");
  auto ro2ri = kernel_test::map_to_tile0(128), co2ci = kernel_test::map_to_tile0(256);
  // No such device: its properties cannot be read, and no context is built.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zq_init(42, 128, 256, 128, 1, 1, ro2ri.data(), co2ci.data()), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid device ordinal"), std::string::npos) << err;
}

TEST(Dispatch, FreeOfNullDoesNothing) {
  zq_free(nullptr);
  SUCCEED();
}

extern "C" void blake3_compress_sm89(const uint32_t cv[8], const uint32_t block[16], uint64_t counter,
                                     uint32_t block_len, uint32_t flags, uint32_t out[16]);

TEST(ExportedSymbols, TheCompressionRoutineEndsAHostCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t cv[8] = {}, block[16] = {}, out[16] = {};
  EXPECT_EXIT(blake3_compress_sm89(cv, block, 0, 64, 0, out), testing::ExitedWithCode(1), "device routine");
}

// The 21 operations of the library, each with its four forms.
const char* const kOperations[] = {"init",         "free",         "set_job",         "get_plain",
                                   "get_hashes",   "get_xored",    "gen_ab",          "commit",
                                   "prepare_a",    "run",          "run_async",       "mine",
                                   "mine_gen",     "gen_noised",   "mine_full",       "mine_full_loaded",
                                   "mine_full_profile", "mine_full_bonly", "mine_full_bonly_profile",
                                   "bench_bonly_batch", "bench_bonly_pipeline"};
static_assert(sizeof kOperations / sizeof kOperations[0] == 21);
const char* const kSuffixes[] = {"_sm89", "_sm120a", "_h100tma", "_fallback"};

TEST(ExportedSymbols, AreExactlyTheDispatchersTheirVariantFormsAndTheCompression) {
  std::set<std::string> expected;
  for (const char* op : kOperations) {
    expected.insert(std::string("zq_") + op);
    for (const char* s : kSuffixes) expected.insert(std::string("zq_") + op + s);
  }
  for (const char* s : kSuffixes) expected.insert(std::string("blake3_compress") + s);

  const std::string command = std::string("nm -D --defined-only ") + NORVEL_KERNEL_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    const std::string type = text.size() > 17 ? text.substr(17, 1) : "";
    const std::string name = text.substr(space + 1);
    if (type == "T" || type == "D" || type == "B" || type == "W" || type == "i") exported.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(exported, expected);
}

}  // namespace
