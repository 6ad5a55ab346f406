// Context creation and release, the persisting-L2 window and the transfers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/matrix_gen.hpp"
#include "context/shape_contract.hpp"
#include "context/zq_ctx.hpp"
#include "emulated/emulated_device.hpp"
#include "emulated_gpus.hpp"
#include "host/switches.hpp"
#include "include/norvelkernel.h"

namespace {

using namespace norvel;
using kernel_test::Gpu;

// Reads the context pointer from the second pointer-sized word of the handle, relying on
// ZqHandle's layout, so tests can inspect device buffers directly.
ZqCtx* ctx_of(ZqHandle* h) { return reinterpret_cast<ZqCtx* const*>(h)[1]; }

struct Shape {
  int32_t m, n, k;
};

// Creates a handle with one row tile and one column tile, using maps from
// kernel_test::map_to_tile0; returns nullptr when zq_init refuses.
ZqHandle* make(int device, Shape s) {
  auto ro2ri = kernel_test::map_to_tile0(s.m), co2ci = kernel_test::map_to_tile0(s.n);
  return zq_init(device, s.m, s.n, s.k, 1, 1, ro2ri.data(), co2ci.data());
}

// Compares every resource counter of the emulated devices; used to show that a failed or freed
// context leaves no allocation, stream or event behind.
bool same_usage(const emu::Usage& a, const emu::Usage& b) {
  return a.device_allocations == b.device_allocations && a.host_allocations == b.host_allocations &&
         a.device_bytes == b.device_bytes && a.streams == b.streams && a.events == b.events;
}

TEST(ContextCreation, AFailedUploadPrintsItsLineAndLeavesNothing) {
  // Each pass makes the copy-th host-to-device copy fail; creation must return nullptr, print the
  // CUDA error and release everything it had acquired.
  const emu::Usage before = emu::usage();
  for (int copy = 1; copy <= 4; ++copy) {  // the two tile maps, then the two labels
    emu::fail_copy(copy);
    testing::internal::CaptureStderr();
    ZqHandle* h = make(0, {128, 256, 128});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << "copy " << copy;
    // All four failing copies report the same location in their message.
    EXPECT_EQ(err, "CUDA cuda/norvel_kernel:2953 invalid argument\n") << "copy " << copy;
    EXPECT_TRUE(same_usage(emu::usage(), before)) << "copy " << copy;
  }
  // 0 switches the injected failure off, so the final creation succeeds.
  emu::fail_copy(0);
  ZqHandle* h = make(0, {128, 256, 128});
  EXPECT_NE(h, nullptr);
  zq_free(h);
}

// After a sticky fault every call on the device fails: a mining call returns
// -2 (not the -1 of "no hit"), the error-code operations return 700.
TEST(StickyFault, MiningCallsReturnFailedAndOperationsTheError) {
  const int d = Gpu::kA100;
  // Clears the device's fault when the test ends, so later tests on this device are not affected.
  const kernel_test::ClearFaultAtExit clear(d);
  ZqHandle* h = make(d, {128, 256, 2048});
  ASSERT_NE(h, nullptr);
  const auto job = kernel_test::pattern_key(3), zero = kernel_test::Key{};
  ASSERT_EQ(zq_prepare_a(h, job.data(), zero.data(), 77), 0);
  EXPECT_EQ(zq_mine_full_bonly(h, 0), -1);  // a zero target: no hit
  // The next launch faults on its stream; the calls that queued it see the
  // fault only at their wait.
  emu::fault_after_launches(d, 0);
  EXPECT_EQ(zq_mine_full_bonly(h, 1), -2);
  EXPECT_EQ(zq_mine_full_bonly(h, 2), -2);
  EXPECT_EQ(zq_mine_full(h, job.data(), 1, 2, zero.data()), -2);
  testing::internal::CaptureStderr();
  // zq_run also returns −2 and prints the CUDA error text to stderr.
  EXPECT_EQ(zq_run(h), -2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("an illegal memory access was encountered"), std::string::npos);
  // Calls that return a CUDA status report 700 instead of −2.
  EXPECT_EQ(zq_prepare_a(h, job.data(), zero.data(), 77), 700);
  kernel_test::Key ra, rb;
  EXPECT_EQ(zq_get_hashes(h, ra.data(), rb.data()), 700);
  zq_free(h);
  // Other devices are unaffected.
  ZqHandle* other = make(Gpu::kRtx3090, {128, 256, 2048});
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zq_prepare_a(other, job.data(), zero.data(), 77), 0);
  EXPECT_EQ(zq_mine_full_bonly(other, 1), -1);
  zq_free(other);
}

TEST(ContextCreation, AFailedAllocationPrintsItsLineAndLeavesNothing) {
  // The location each allocation failure prints, in creation order; order k makes the k-th
  // allocation fail.
  const int lines[] = {2920, 2921, 2922, 2923, 2924, 2925, 2926, 2927, 2928, 2930, 2931, 2932, 2933, 2934,
                       2935, 2936, 2937, 2938, 2939, 2943, 2944, 2945, 2946, 2947, 2948, 2949, 2950, 2951};
  const emu::Usage before = emu::usage();
  for (int order = 1; order <= 28; ++order) {
    emu::fail_allocation(order);
    testing::internal::CaptureStderr();
    ZqHandle* h = make(0, {128, 256, 128});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr) << "order " << order;
    EXPECT_EQ(err, "CUDA cuda/norvel_kernel:" + std::to_string(lines[order - 1]) + " out of memory\n")
        << "order " << order;
    EXPECT_TRUE(same_usage(emu::usage(), before)) << "order " << order;
  }
  emu::fail_allocation(0);
  ZqHandle* h = make(0, {128, 256, 128});
  ASSERT_NE(h, nullptr);
  const emu::Usage live = emu::usage();
  // A successful creation holds 27 device and 1 host allocation, 28 in all, the same count as the
  // failure orders above, plus three streams and three events; zq_free must release all of them.
  EXPECT_EQ(live.device_allocations - before.device_allocations, 27u);
  EXPECT_EQ(live.host_allocations - before.host_allocations, 1u);
  EXPECT_EQ(live.streams - before.streams, 3u);
  EXPECT_EQ(live.events - before.events, 3u);
  zq_free(h);
  EXPECT_TRUE(same_usage(emu::usage(), before));
}

TEST(ContextCreation, DeviceMemoryBeyondTheGpuFails) {
  const emu::Usage before = emu::usage();
  testing::internal::CaptureStderr();
  // Noised and plain A of 512 MiB each do not both fit the 1-GiB GPU.
  EXPECT_EQ(make(Gpu::kSmall, {16384, 256, 32768}), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "CUDA cuda/norvel_kernel:2930 out of memory\n");
  EXPECT_TRUE(same_usage(emu::usage(), before));
}

// The GEMM's 32-bit offsets: rows x K below 2^31 is accepted, 2^31 refused.
TEST(ContextCreation, OperandsOf2To31BytesAreRefused) {
  struct Case {
    int32_t m, n;
    bool accepted;
  };
  // B has N rows of K = 2048 bytes: 1048576 × 2048 = 2^31 is refused and 1048320 × 2048 = 2^31 −
  // 2^19 is accepted; the last two cases apply the same bound to M.
  for (const Case c : {Case{128, 1048320, true}, Case{128, 1048576, false}, Case{1048448, 256, true},
                       Case{1048576, 256, false}}) {
    const auto ro2ri = kernel_test::map_to_tile0(c.m), co2ci = kernel_test::map_to_tile0(c.n);
    testing::internal::CaptureStderr();
    // shape_accepted checks the contract without creating a context; its messages are captured and
    // discarded.
    EXPECT_EQ(kernel::shape_accepted(0, c.m, c.n, 2048, 1, 1, ro2ri.data(), co2ci.data()), c.accepted)
        << c.m << " x " << c.n;
    testing::internal::GetCapturedStderr();
  }
  testing::internal::CaptureStderr();
  // zq_init refuses the same shape, and its message names the 2^31 bound.
  EXPECT_EQ(make(0, {128, 1048576, 2048}), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("below 2^31"), std::string::npos);
}

// The Hopper search reads the multiprocessor count, not the whole device
// properties, at every launch.
TEST(HopperSearch, QueriesNoDevicePropertiesPerAttempt) {
  ZqHandle* h = make(Gpu::kH100, {128, 256, 2048});
  ASSERT_NE(h, nullptr);
  const auto job = kernel_test::pattern_key(9), zero = kernel_test::Key{};
  ASSERT_EQ(zq_prepare_a(h, job.data(), zero.data(), 5), 0);
  // Two attempts must leave the emulator's property-query counter unchanged.
  const uint64_t before = emu::property_queries();
  EXPECT_EQ(zq_mine_full_bonly(h, 0), -1);
  EXPECT_EQ(zq_mine_full_bonly(h, 1), -1);
  EXPECT_EQ(emu::property_queries(), before);
  zq_free(h);
}

TEST(ContextCreation, ShapesOutsideTheContractAreRefused) {
  struct Case {
    const char* what;
    int32_t m, n, k, rows, cols;
    int32_t bad_row_entry;
  };
  // Each case breaks one rule: M, N and K must be positive multiples of 128, 256 and 128, row
  // tiles must number 1..M, and map entries must range from −1 to the tile count minus one.
  const Case cases[] = {
      {"M not a multiple of 128", 192, 256, 128, 1, 1, 0},
      {"N not a multiple of 256", 128, 384, 128, 1, 1, 0},
      {"K not a multiple of 128", 128, 256, 100, 1, 1, 0},
      {"zero M", 0, 256, 128, 1, 1, 0},
      {"negative K", 128, 256, -128, 1, 1, 0},
      {"no row tiles", 128, 256, 128, 0, 1, 0},
      {"more row tiles than rows", 128, 256, 128, 129, 1, 0},
      {"map entry beyond the tiles", 128, 256, 128, 1, 1, 1},
      {"map entry below -1", 128, 256, 128, 1, 1, -2},
  };
  const emu::Usage before = emu::usage();
  for (const Case& c : cases) {
    // ro2ri gets at least one entry, so back() is valid when M is 0; only its last entry takes the
    // bad value.
    std::vector<int32_t> ro2ri(c.m > 0 ? c.m : 1, 0), co2ci(c.n, 0);
    ro2ri.back() = c.bad_row_entry;
    testing::internal::CaptureStderr();
    EXPECT_EQ(zq_init(0, c.m, c.n, c.k, c.rows, c.cols, ro2ri.data(), co2ci.data()), nullptr) << c.what;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos) << c.what;
  }
  testing::internal::CaptureStderr();
  // Null tile maps are refused as well.
  EXPECT_EQ(zq_init(0, 128, 256, 128, 1, 1, nullptr, nullptr), nullptr);
  testing::internal::GetCapturedStderr();
  // None of the refused creations leaves a resource behind.
  EXPECT_TRUE(same_usage(emu::usage(), before));
}

TEST(ContextCreation, CopiesTheTileMapsAndWritesTheLabels) {
  std::vector<int32_t> ro2ri(128), co2ci(256);
  // Every third row is −1, a row in no tile, and the rest map to i/2, up to 63, for 64 row tiles;
  // columns map to i/64, giving 4 column tiles.
  for (int i = 0; i < 128; ++i) ro2ri[i] = i % 3 == 0 ? -1 : i / 2;
  for (int i = 0; i < 256; ++i) co2ci[i] = i / 64;
  ZqHandle* h = zq_init(0, 128, 256, 128, 64, 4, ro2ri.data(), co2ci.data());
  ASSERT_NE(h, nullptr);
  ZqCtx* c = ctx_of(h);
  EXPECT_EQ(c->depth, 1);
  EXPECT_EQ(c->n_row_tiles, 64);
  std::vector<int32_t> r(128), col(256);
  char la[32], lb[32];
  // Reads the device copies back through the emulator.
  emu::memcpy_sync(r.data(), c->ro2ri, 4 * 128, dev::CopyKind::device_to_host);
  emu::memcpy_sync(col.data(), c->co2ci, 4 * 256, dev::CopyKind::device_to_host);
  emu::memcpy_sync(la, c->label_a, 32, dev::CopyKind::device_to_host);
  emu::memcpy_sync(lb, c->label_b, 32, dev::CopyKind::device_to_host);
  EXPECT_EQ(r, ro2ri);
  EXPECT_EQ(col, co2ci);
  // Each label is a 32-byte field holding the name followed by zero padding.
  EXPECT_EQ(std::string(la, 32), std::string("A_tensor") + std::string(24, '\0'));
  EXPECT_EQ(std::string(lb, 32), std::string("B_tensor") + std::string(24, '\0'));
  zq_free(h);
}

TEST(PersistSwitch, ReadsLikeStrtol) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Parsed as a decimal integer in the manner of strtol: leading whitespace and a sign are
  // accepted and trailing text is ignored, so "0x5" reads as 0 and " 7x" as 7; any nonzero value
  // turns the switch on.
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"abc", false}, {"", false}, {"0x5", false},
                        {"1", true},           {"-3", true}, {" 7x", true},  {"+2", true}};
  for (const Case& c : cases) EXPECT_EQ(kernel::switch_on(c.value), c.on) << c.value.value_or("(unset)");
}

// Runs body in a fresh process, where the switch has not been read yet.
#define IN_FRESH_PROCESS(body)                                            \
  do {                                                                    \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                       \
    EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, testing::ExitedWithCode(0), ""); \
  } while (0)

// True when stream 0 has an access-policy window over the noised A of the given size, with hit
// ratio 0.75, persisting hits and streaming misses, and streams 1 and 2 have none; a bytes value
// of 0 means no window is expected.
bool window_is(ZqHandle* h, size_t bytes) {
  ZqCtx* c = ctx_of(h);
  const auto w = emu::stream_access_policy(c->streams[0]);
  if (!w) return bytes == 0;
  return w->base == c->a_noised && w->bytes == bytes && w->hit_ratio == 0.75f &&
         w->hit == dev::AccessProperty::persisting && w->miss == dev::AccessProperty::streaming &&
         !emu::stream_access_policy(c->streams[1]) && !emu::stream_access_policy(c->streams[2]);
}

TEST(PersistWindow, OnAtFirstCreationStaysOn) {
  // The switch is read once, at the first creation: unsetting it afterwards still gives the second
  // handle a window, sized M × K of its own A (256 × 128).
  IN_FRESH_PROCESS(([] {
    setenv("PERSIST_A_L2", "1", 1);
    ZqHandle* first = make(0, {128, 256, 128});
    unsetenv("PERSIST_A_L2");
    ZqHandle* second = make(0, {256, 256, 128});
    const bool ok = window_is(first, 128 * 128) && window_is(second, 256 * 128) && emu::persisting_l2_limit(0) > 0;
    zq_free(first);
    zq_free(second);
    return ok;
  }()));
}

TEST(PersistWindow, OffAtFirstCreationStaysOff) {
  // An unparsable value at the first creation keeps the window off for the whole process, even
  // after the variable is set to 1.
  IN_FRESH_PROCESS(([] {
    setenv("PERSIST_A_L2", "abc", 1);
    ZqHandle* first = make(0, {128, 256, 128});
    setenv("PERSIST_A_L2", "1", 1);
    ZqHandle* second = make(0, {128, 256, 128});
    const bool ok = window_is(first, 0) && window_is(second, 0) && emu::persisting_l2_limit(0) == 0;
    zq_free(first);
    zq_free(second);
    return ok;
  }()));
}

TEST(PersistWindow, FollowsTheDeviceLimits) {
  IN_FRESH_PROCESS(([] {
    setenv("PERSIST_A_L2", "1", 1);
    emu::set_l2_limits(1, 0, 0);     // no persisting L2, no window maximum
    emu::set_l2_limits(2, 1 << 20, 4096);
    // With no window maximum the window covers the whole A (128 × 128) and the persisting limit
    // stays 0; device 2 caps the window at its 4096-byte maximum and sets the limit to 1 MiB.
    ZqHandle* unlimited = make(1, {128, 256, 128});
    ZqHandle* limited = make(2, {128, 256, 128});
    const bool ok = window_is(unlimited, 128 * 128) && emu::persisting_l2_limit(1) == 0 && window_is(limited, 4096) &&
                    emu::persisting_l2_limit(2) == (1u << 20);
    zq_free(unlimited);
    zq_free(limited);
    return ok;
  }()));
}

TEST(PersistWindow, ConcurrentFirstCreationsAgree) {
  // Six threads make their first creations at once on different devices; all must read the switch
  // as on and get full windows.
  IN_FRESH_PROCESS(([] {
    setenv("PERSIST_A_L2", "1", 1);
    std::vector<ZqHandle*> handles(6, nullptr);
    std::vector<std::thread> threads;
    for (int d = 0; d < 6; ++d) threads.emplace_back([&handles, d] { handles[d] = make(d, {128, 256, 128}); });
    for (auto& t : threads) t.join();
    bool ok = true;
    for (ZqHandle* h : handles) {
      ok = ok && h != nullptr && window_is(h, 128 * 128);
      zq_free(h);
    }
    return ok;
  }()));
}

// Host reference for zq_gen_ab: ceil(count / 8) draws of kc::gen_matrix_draw under seed.
std::vector<int8_t> host_matrix(uint64_t count, uint64_t seed) {
  std::vector<int8_t> out(count);
  for (uint64_t i = 0; 8 * i < count; ++i) kc::gen_matrix_draw(out.data(), count, seed, i);
  return out;
}

TEST(Transfers, GetPlainCopiesWhatIsAsked) {
  ZqHandle* h = make(0, {128, 256, 128});
  ASSERT_NE(h, nullptr);
  // A is generated from seed 11 and B from seed 12.
  ASSERT_EQ(zq_gen_ab(h, 11, 12), 0);
  std::vector<int8_t> a(128 * 128, 0), b(256 * 128, 0);
  // Passing null for both pointers copies nothing and still succeeds.
  EXPECT_EQ(zq_get_plain(h, nullptr, nullptr), 0);
  EXPECT_EQ(zq_get_plain(h, nullptr, b.data()), 0);
  EXPECT_EQ(b, host_matrix(b.size(), 12));
  // A stays untouched until it is requested.
  EXPECT_EQ(a, std::vector<int8_t>(a.size(), 0));
  EXPECT_EQ(zq_get_plain(h, a.data(), nullptr), 0);
  EXPECT_EQ(a, host_matrix(a.size(), 11));
  zq_free(h);
}

TEST(Transfers, SetJobAndXoredMoveWholeBuffers) {
  ZqHandle* h = make(0, {256, 512, 256});
  ASSERT_NE(h, nullptr);
  ZqCtx* c = ctx_of(h);
  const auto key = kernel_test::pattern_key(1), target = kernel_test::pattern_key(2);
  // zq_set_job uploads the job key and target; reading the device buffers back shows that both
  // arrived unchanged.
  ASSERT_EQ(zq_set_job(h, key.data(), target.data()), 0);
  kernel_test::Key k{}, t{};
  emu::memcpy_sync(k.data(), c->job_key, 32, dev::CopyKind::device_to_host);
  emu::memcpy_sync(t.data(), c->target, 32, dev::CopyKind::device_to_host);
  EXPECT_EQ(k, key);
  EXPECT_EQ(t, target);

  // depth 2, 1 x 1 tiles: the whole buffer comes back.
  std::vector<uint32_t> words(2, 0xABCD0000u);
  words[1] = 7;
  // Writes the xored buffer directly, so zq_get_xored's readback can be compared with known words.
  emu::memcpy_sync(c->xored, words.data(), 8, dev::CopyKind::host_to_device);
  std::vector<uint32_t> out(2, 0);
  ASSERT_EQ(zq_get_xored(h, out.data()), 0);
  EXPECT_EQ(out, words);
  zq_free(h);
}

// A copy that fails is reported even when a later step of the same call
// succeeds: each copy of each transfer made to fail in turn.
TEST(Transfers, ReportTheFirstCopyThatFailed) {
  ZqHandle* h = make(0, {256, 512, 256});
  ASSERT_NE(h, nullptr);
  const auto key = kernel_test::pattern_key(1);
  kernel_test::Key ra{}, rb{};
  std::vector<int8_t> a(256 * 256), b(512 * 256);
  std::vector<uint32_t> words(2);
  // Each transfer with its number of device copies; copy k is made to fail in turn, and the call
  // must return invalid_value even when its other copy succeeds.
  const struct {
    const char* what;
    int copies;
    std::function<int32_t()> call;
  } cases[] = {
      {"zq_set_job", 2, [&] { return zq_set_job(h, key.data(), key.data()); }},
      {"zq_get_plain", 2, [&] { return zq_get_plain(h, a.data(), b.data()); }},
      {"zq_get_hashes", 2, [&] { return zq_get_hashes(h, ra.data(), rb.data()); }},
      {"zq_get_xored", 1, [&] { return zq_get_xored(h, words.data()); }},
  };
  for (const auto& c : cases) {
    for (int copy = 1; copy <= c.copies; ++copy) {
      emu::fail_copy(uint64_t(copy));
      EXPECT_EQ(c.call(), dev::status::invalid_value) << c.what << ", copy " << copy;
    }
    // With injection off, the same call must succeed, so an earlier failed copy does not leave the
    // handle unusable.
    emu::fail_copy(0);
    EXPECT_EQ(c.call(), dev::status::success) << c.what;
  }
  zq_free(h);
}

}  // namespace
