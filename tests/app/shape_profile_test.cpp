#include "main/shape_profile.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

constexpr uint64_t GiB = 1ULL << 30;

gpu::DeviceInfo dev(std::string name, int major, int minor, uint64_t total, uint64_t free = 0, int id = 0) {
  return {std::move(name), free, total, id, major, minor, 128};
}

TEST(ShapeProfile, MemoryNeed) {
  EXPECT_EQ(shape_memory_need(16384, 16384, 2048), 2013265920u);
  EXPECT_EQ(shape_memory_need(8192, 32768, 2048), 2080374784u);
  EXPECT_EQ(shape_memory_need(8192, 16384, 2048), 1879048192u);
  EXPECT_EQ(shape_memory_need(32768, 65536, 2048), 3489660928u);
}

TEST(ShapeProfile, DeviceTable) {
  struct Case {
    gpu::DeviceInfo info;
    const char* label;
    uint64_t m, n;
  } cases[] = {
      {dev("NVIDIA H100 80GB HBM3", 0, 0, 0), "H100/H200", 11264, 172032},
      {dev("x", 9, 0, 0), "H100/H200", 11264, 172032},
      {dev("NVIDIA B200", 0, 0, 0), "Blackwell datacenter", 11264, 172032},
      {dev("x", 10, 0, 0), "Blackwell datacenter", 11264, 172032},
      {dev("NVIDIA A100-SXM4", 0, 0, 0), "A100", 8192, 524288},
      {dev("x", 8, 0, 0), "A100", 8192, 524288},
      {dev("x", 8, 9, 24 * GiB), "RTX 4090/Ada high-end", 32768, 32768},
      {dev("NVIDIA L40S", 8, 9, 0), "RTX 4090/Ada high-end", 32768, 32768},
      {dev("x", 8, 9, 16 * GiB), "Ada mid/low", 16384, 65536},
      {dev("x", 8, 6, 0), "generic safe", 16384, 65536},
      {dev("CUDA device 3", 0, 0, 0), "generic safe", 16384, 65536},
      {dev("NVIDIA GeForce RTX 5080", 12, 0, 16 * GiB), "RTX 5080", 24576, 32768},
      {dev("NVIDIA GeForce RTX 5060", 12, 0, 32 * GiB), "RTX 50 low/mid", 16384, 65536},
      {dev("NVIDIA GeForce RTX 5070 Ti", 12, 0, 32 * GiB), "RTX 50 low/mid", 16384, 65536},
      {dev("NVIDIA GeForce RTX 5090", 12, 0, 32 * GiB), "RTX 5090/GB202", 32768, 65536},
      {dev("NVIDIA GeForce RTX 5090", 12, 0, 0), "RTX 50 low/mid", 16384, 65536},
  };
  for (const auto& c : cases) {
    ShapeProfile p = static_profile_for_device(c.info);
    EXPECT_EQ(p.label, c.label) << c.info.name << " " << c.info.cc_major;
    EXPECT_EQ(p.m, c.m) << c.info.name;
    EXPECT_EQ(p.n, c.n) << c.info.name;
  }
}

TEST(ShapeProfile, SeveralDevicesTakeTheSmallestNeed) {
  auto mixed = static_shape_from_infos({dev("x", 8, 9, 16 * GiB, 0, 0), dev("y", 8, 9, 24 * GiB, 0, 1)}, 2048);
  EXPECT_EQ(mixed.m, 32768u);
  EXPECT_EQ(mixed.n, 32768u);
  EXPECT_EQ(mixed.name, "static mixed-GPU RTX 4090/Ada high-end across 2 devices");
  auto same = static_shape_from_infos({dev("x", 8, 6, 0, 0, 0), dev("x", 8, 6, 0, 0, 1)}, 2048);
  EXPECT_EQ(same.name, "static generic safe across 2 devices");
  auto one = static_shape_from_infos({dev("RTX 4090", 8, 9, 24 * GiB, 0, 3)}, 2048);
  EXPECT_EQ(one.name, "static RTX 4090/Ada high-end for GPU #3 RTX 4090 (cc 8.9, 128 SMs)");
  auto none = static_shape_from_infos({}, 2048);
  EXPECT_EQ(none.name, "generic safe");
  EXPECT_EQ(none.m, 16384u);
}

TEST(ShapeProfile, MemorySafeFallback) {
  auto two = static_shape_from_infos({dev("x", 8, 6, 8 * GiB, 2 * GiB)}, 2048);
  EXPECT_EQ(two.m, 16384u);
  EXPECT_EQ(two.n, 16384u);
  EXPECT_TRUE(two.name.starts_with("static memory-safe fallback for GPU #0")) << two.name;
  auto one = static_shape_from_infos({dev("x", 8, 6, 8 * GiB, 1 * GiB)}, 2048);
  EXPECT_EQ(one.m, 8192u);
  EXPECT_EQ(one.n, 16384u);
  // A device with unknown free memory is left out of the check; a fallback
  // across devices is always "mixed".
  auto multi = static_shape_from_infos({dev("x", 8, 6, 0, 0, 0), dev("x", 8, 6, 0, 2 * GiB, 1)}, 2048);
  EXPECT_EQ(multi.name, "static mixed-GPU memory-safe fallback across 2 devices");
  EXPECT_EQ(multi.m, 16384u);
}

TEST(Autotune, IterationsAndAcceptance) {
  for (auto [text, iters] : {std::pair{"3", 5}, {"+200", 200}, {"0x10", 120}, {" 50", 120}, {"", 120}}) {
    setenv("NORVEL_AUTOTUNE_ITERS", text, 1);
    EXPECT_EQ(autotune_iterations(), static_cast<uint64_t>(iters)) << text;
  }
  unsetenv("NORVEL_AUTOTUNE_ITERS");
  EXPECT_EQ(autotune_iterations(), 120u);
  EXPECT_TRUE(autotune_accepts({8192, 16384}, 1.0, 0.0));
  EXPECT_FALSE(autotune_accepts({8192, 16384}, 100.4, 100.0));
  EXPECT_TRUE(autotune_accepts({8192, 16384}, 100.6, 100.0));
  EXPECT_TRUE(autotune_accepts({32768, 65536}, 98.5, 100.0));
  EXPECT_FALSE(autotune_accepts({32768, 65536}, 98.4, 100.0));
}

}  // namespace
}  // namespace norvel
