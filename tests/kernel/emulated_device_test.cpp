// The emulated device: its configuration, streams and events, memory and
// launch limits, through the device layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device/device.hpp"
#include "emulated/emulated_device.hpp"
#include "emulated/images.hpp"
#include "emulated_gpus.hpp"

namespace {

using namespace norvel;
using kernel_test::Gpu;
namespace st = dev::status;

TEST(EmulatedGpuList, ParsesCountsAndEntries) {
  std::string error;
  auto two = emu::parse_gpu_list("2", &error);
  ASSERT_TRUE(two.has_value()) << error;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].major, 8);
  EXPECT_EQ((*two)[1].minor, 9);
  EXPECT_EQ((*two)[1].multiprocessors, 128);
  EXPECT_EQ((*two)[1].memory_bytes, 24ull << 30);

  auto list = emu::parse_gpu_list("H100 80GB HBM3,9.0,132,80;RTX 4090,8.9,128,24", &error);
  ASSERT_TRUE(list.has_value()) << error;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "H100 80GB HBM3");
  EXPECT_EQ((*list)[0].major, 9);
  EXPECT_EQ((*list)[0].minor, 0);
  EXPECT_EQ((*list)[0].multiprocessors, 132);
  EXPECT_EQ((*list)[0].memory_bytes, 80ull << 30);
  EXPECT_EQ((*list)[1].name, "RTX 4090");
}

TEST(EmulatedGpuList, RejectsMalformedValues) {
  for (const char* bad : {"", "abc", "-1", "H100,9,132,80", "H100,9.0,132", "H100,9.0,132,80;", ",9.0,1,1",
                          "X,9.0,0,1", "X,9.0,4,0", "X,9.x,4,1", "X,9.0,4,1,5"}) {
    std::string error;
    EXPECT_FALSE(emu::parse_gpu_list(bad, &error).has_value()) << bad;
    EXPECT_NE(error.find("NORVEL_EMULATED_GPUS"), std::string::npos) << bad;
  }
}

TEST(EmulatedStickyFault, ParsesDeviceAndLaunches) {
  std::string error;
  auto fault = emu::parse_sticky_fault("1:40", 2, &error);
  ASSERT_TRUE(fault.has_value()) << error;
  EXPECT_EQ(fault->device, 1);
  EXPECT_EQ(fault->launches, 40u);
  for (const char* bad : {"", "1", "1:", ":4", "a:1", "1:x", "-1:2", "1:-2", "2:5", "1:2:3"}) {
    EXPECT_FALSE(emu::parse_sticky_fault(bad, 2, &error).has_value()) << bad;
    EXPECT_NE(error.find("NORVEL_EMULATED_STICKY_ERROR"), std::string::npos) << bad;
  }
}

// The launch after n does not run and faults the device for good, as an
// illegal address does on a GPU; the fault shows at the next wait and in
// every later call on that device, not on the others.
TEST(EmulatedStickyFault, FaultsAfterItsLaunchesAndSticks) {
  const int d = Gpu::kSmall;
  const kernel_test::ClearFaultAtExit clear(d);
  ASSERT_EQ(dev::set_device(d), st::success);
  dev::Stream s = nullptr;
  ASSERT_EQ(dev::stream_create(&s), st::success);
  dev::LaunchConfig c;
  c.stream = s;
  std::atomic<int> ran{0};
  emu::fault_after_launches(d, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emu::launch(c, &ran, nullptr, [&] { ++ran; }), st::success) << i;
  EXPECT_EQ(dev::stream_synchronize(s), st::illegal_address);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(dev::peek_last_error(), st::illegal_address);
  EXPECT_STREQ(dev::error_string(st::illegal_address), "an illegal memory access was encountered");
  void* p = nullptr;
  EXPECT_EQ(dev::malloc_device(&p, 64), st::illegal_address);
  EXPECT_EQ(emu::launch(c, &ran, nullptr, [&] { ++ran; }), st::illegal_address);
  EXPECT_EQ(dev::set_device(d), st::illegal_address);
  EXPECT_EQ(dev::device_synchronize(), st::illegal_address);
  EXPECT_EQ(ran.load(), 2);
  dev::stream_destroy(s);

  ASSERT_EQ(dev::set_device(Gpu::kRtx4090), st::success);
  ASSERT_EQ(dev::malloc_device(&p, 64), st::success);
  EXPECT_EQ(dev::free_device(p), st::success);
}

TEST(EmulatedDevice, DevicesComeFromTheVariable) {
  ASSERT_TRUE(dev::emulated());
  EXPECT_TRUE(dev::emulation_error().empty());
  int count = 0;
  ASSERT_EQ(dev::get_device_count(&count), st::success);
  EXPECT_EQ(count, 7);
  dev::DeviceProps p;
  ASSERT_EQ(dev::get_device_properties(&p, Gpu::kH100), st::success);
  EXPECT_STREQ(p.name, "H100");
  EXPECT_EQ(p.major, 9);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.multiprocessors, 132);
  EXPECT_EQ(p.total_global_mem, 80ull << 30);
  EXPECT_EQ(dev::get_device_properties(&p, 7), st::invalid_device);
  EXPECT_EQ(dev::set_device(-1), st::invalid_device);
  EXPECT_STREQ(dev::error_string(st::invalid_device), "invalid device ordinal");
}

TEST(EmulatedDevice, AValueThatDoesNotParseFailsEveryOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("NORVEL_KERNEL_TEST_GPUS", "RTX 4090,8.9,128", 1);
  EXPECT_EXIT(
      {
        int count = -1;
        void* p = nullptr;
        const bool ok = dev::emulated() && dev::emulation_error().find("RTX 4090,8.9,128") != std::string::npos &&
                        dev::get_device_count(&count) == st::initialization_error && count == 0 &&
                        dev::malloc_device(&p, 16) == st::initialization_error;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("NORVEL_KERNEL_TEST_GPUS");
}

TEST(EmulatedJitter, SeedsAreUnsignedDecimals) {
  std::string error;
  EXPECT_EQ(emu::parse_jitter_seed("0", &error), 0u);
  EXPECT_EQ(emu::parse_jitter_seed("18446744073709551615", &error), UINT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 5", "5x", "abc", "18446744073709551616"}) {
    EXPECT_FALSE(emu::parse_jitter_seed(bad, &error).has_value()) << bad;
    EXPECT_NE(error.find("NORVEL_EMULATED_JITTER"), std::string::npos) << bad;
  }
}

TEST(EmulatedJitter, AValueThatDoesNotParseFailsEveryOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("NORVEL_EMULATED_JITTER", "7x", 1);
  EXPECT_EXIT(
      {
        int count = -1;
        const bool ok = dev::emulation_error().find("7x") != std::string::npos &&
                        dev::get_device_count(&count) == st::initialization_error;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("NORVEL_EMULATED_JITTER");
}

TEST(EmulatedExec, ModeIsTwinOrPtxAndAnythingElseFailsEveryOperation) {
  std::string error;
  EXPECT_EQ(emu::parse_exec_mode("twin", &error), emu::ExecMode::twin);
  EXPECT_EQ(emu::parse_exec_mode("ptx", &error), emu::ExecMode::ptx);
  for (const char* bad : {"", "PTX", "ptx ", "sass"}) {
    EXPECT_FALSE(emu::parse_exec_mode(bad, &error).has_value()) << bad;
    EXPECT_NE(error.find("NORVEL_EMULATED_EXEC"), std::string::npos) << bad;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* before = std::getenv("NORVEL_EMULATED_EXEC");
  const std::string saved = before != nullptr ? before : "";
  setenv("NORVEL_EMULATED_EXEC", "fast", 1);
  EXPECT_EXIT(
      {
        int count = -1;
        const bool ok = dev::emulation_error().find("fast") != std::string::npos &&
                        dev::get_device_count(&count) == st::initialization_error;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  if (before != nullptr) setenv("NORVEL_EMULATED_EXEC", saved.c_str(), 1);
  else unsetenv("NORVEL_EMULATED_EXEC");
}

// The jitter runs of the multi-stream tests (tests/CMakeLists.txt) name in
// NORVEL_TEST_JITTER the streams their seed must hold back; a seed that no
// longer does would leave the waits it was chosen for untested.
TEST(EmulatedJitter, TheSeedHoldsBackTheStreamsItWasChosenFor) {
  const char* run = std::getenv("NORVEL_TEST_JITTER");
  if (run == nullptr) GTEST_SKIP() << "not a jitter run";
  ASSERT_TRUE(emu::jitter_seed().has_value());
  const uint64_t seed = *emu::jitter_seed();
  const std::string text = run;
  EXPECT_EQ(text.substr(0, text.find(':')), std::to_string(seed));
  const std::string lagging = text.substr(text.find(':') + 1);
  for (int slot = 0; slot < 3; ++slot) {
    const bool held_back = lagging.find(char('0' + slot)) != std::string::npos;
    EXPECT_EQ(emu::jitter_pace(seed, slot) == emu::JitterPace::heavy, held_back) << "stream " << slot;
    for (uint64_t op = 0; op < 100; ++op) {
      const uint32_t delay = emu::jitter_delay_us(seed, slot, op);
      EXPECT_LE(delay, emu::kJitterHeavyMaxUs);
      if (held_back) {
        EXPECT_GE(delay, emu::kJitterHeavyMaxUs / 2);
      }
    }
  }
}

// A twin that blocks until the test releases it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

const char kDummyKernel = 0;

dev::Status enqueue(dev::Stream s, std::function<void()> body) {
  dev::LaunchConfig c;
  c.stream = s;
  return dev::launch(c, &kDummyKernel, nullptr, std::move(body));
}

TEST(EmulatedStreams, WorkOnAnotherStreamWaitsOnlyForEvents) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s1, s2;
  dev::Event e;
  ASSERT_EQ(dev::stream_create(&s1), st::success);
  ASSERT_EQ(dev::stream_create(&s2), st::success);
  ASSERT_EQ(dev::event_create(&e, false), st::success);
  Gate gate;
  std::atomic<int> value{0};
  ASSERT_EQ(enqueue(s1, [&] { gate.opened.wait(); value = 1; }), st::success);
  ASSERT_EQ(dev::event_record(e, s1), st::success);

  // Without a wait, stream 2 runs ahead of the blocked stream 1.
  int seen_without_wait = -1;
  ASSERT_EQ(enqueue(s2, [&] { seen_without_wait = value; }), st::success);
  ASSERT_EQ(dev::stream_synchronize(s2), st::success);
  EXPECT_EQ(seen_without_wait, 0);

  // With the wait, stream 2 holds until stream 1 reaches the event.
  int seen_with_wait = -1;
  ASSERT_EQ(dev::stream_wait_event(s2, e), st::success);
  ASSERT_EQ(enqueue(s2, [&] { seen_with_wait = value; }), st::success);
  EXPECT_EQ(dev::stream_query(s2), st::not_ready);
  EXPECT_EQ(dev::event_query(e), st::not_ready);
  gate.open.set_value();
  ASSERT_EQ(dev::stream_synchronize(s2), st::success);
  EXPECT_EQ(seen_with_wait, 1);
  EXPECT_EQ(dev::event_query(e), st::success);

  float ms = 0;
  EXPECT_EQ(dev::event_elapsed_ms(&ms, e, e), st::invalid_resource_handle);  // timing disabled
  EXPECT_EQ(dev::event_destroy(e), st::success);
  EXPECT_EQ(dev::stream_destroy(s1), st::success);
  EXPECT_EQ(dev::stream_destroy(s2), st::success);
  EXPECT_EQ(dev::stream_destroy(s2), st::invalid_resource_handle);
}

TEST(EmulatedStreams, TimingEventsMeasureOnlyOnceBothAreReached) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s;
  dev::Event start, end;
  ASSERT_EQ(dev::stream_create(&s), st::success);
  ASSERT_EQ(dev::event_create(&start, true), st::success);
  ASSERT_EQ(dev::event_create(&end, true), st::success);
  float ms = -1;
  EXPECT_EQ(dev::event_elapsed_ms(&ms, start, end), st::invalid_resource_handle);  // never recorded
  Gate gate;
  ASSERT_EQ(dev::event_record(start, s), st::success);
  ASSERT_EQ(enqueue(s, [&] { gate.opened.wait(); }), st::success);
  ASSERT_EQ(dev::event_record(end, s), st::success);
  EXPECT_EQ(dev::event_elapsed_ms(&ms, start, end), st::not_ready);
  gate.open.set_value();
  ASSERT_EQ(dev::event_synchronize(end), st::success);
  EXPECT_EQ(dev::event_elapsed_ms(&ms, start, end), st::success);
  EXPECT_GE(ms, 0.0f);
  dev::event_destroy(start);
  dev::event_destroy(end);
  dev::stream_destroy(s);
}

// A timing event takes the host clock when its stream reaches the record,
// not when the host queues it: an event queued behind a closed gate is later
// than every instant before the gate opened.
TEST(EmulatedStreams, TimingEventsTakeTheTimeTheirStreamReachesThem) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s1, s2;
  dev::Event early, late;
  ASSERT_EQ(dev::stream_create(&s1), st::success);
  ASSERT_EQ(dev::stream_create(&s2), st::success);
  ASSERT_EQ(dev::event_create(&early, true), st::success);
  ASSERT_EQ(dev::event_create(&late, true), st::success);
  ASSERT_EQ(dev::event_record(early, s1), st::success);
  ASSERT_EQ(dev::event_synchronize(early), st::success);
  const auto after_early = std::chrono::steady_clock::now();
  Gate gate;
  ASSERT_EQ(enqueue(s2, [&] { gate.opened.wait(); }), st::success);
  ASSERT_EQ(dev::event_record(late, s2), st::success);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // queued long before it is reached
  const auto before_open = std::chrono::steady_clock::now();
  gate.open.set_value();
  ASSERT_EQ(dev::event_synchronize(late), st::success);
  float ms = -1;
  ASSERT_EQ(dev::event_elapsed_ms(&ms, early, late), st::success);
  const float gap_ms = std::chrono::duration<float, std::milli>(before_open - after_early).count();
  EXPECT_GE(ms, gap_ms);
  dev::event_destroy(early);
  dev::event_destroy(late);
  dev::stream_destroy(s1);
  dev::stream_destroy(s2);
}

TEST(EmulatedStreams, OneStreamRunsInOrderAndTheDefaultStreamWaitsForAll) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s;
  ASSERT_EQ(dev::stream_create(&s), st::success);
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(enqueue(s, [&order, i] { order.push_back(i); }), st::success);
  int* buf = nullptr;
  ASSERT_EQ(dev::malloc_device(reinterpret_cast<void**>(&buf), 4), st::success);
  const int v = 42;
  ASSERT_EQ(dev::memcpy_async(buf, &v, 4, dev::CopyKind::host_to_device, s), st::success);
  int back = 0;
  // A synchronous copy on the default stream starts after the stream's work.
  ASSERT_EQ(dev::memcpy_sync(&back, buf, 4, dev::CopyKind::device_to_host), st::success);
  EXPECT_EQ(back, 42);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(dev::free_device(buf), st::success);
  EXPECT_EQ(dev::stream_destroy(s), st::success);
}

TEST(EmulatedStreams, AsyncCopiesStagePageableSourcesAndLeavePinnedTargetsForLater) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s;
  ASSERT_EQ(dev::stream_create(&s), st::success);
  int* buf = nullptr;
  int* pinned = nullptr;
  ASSERT_EQ(dev::malloc_device(reinterpret_cast<void**>(&buf), 4), st::success);
  ASSERT_EQ(dev::malloc_host(reinterpret_cast<void**>(&pinned), 4), st::success);
  *pinned = 0;
  Gate gate;
  ASSERT_EQ(enqueue(s, [&] { gate.opened.wait(); }), st::success);
  int pageable = 1;
  ASSERT_EQ(dev::memcpy_async(buf, &pageable, 4, dev::CopyKind::host_to_device, s), st::success);
  pageable = 2;  // the caller may reuse a pageable source at once
  ASSERT_EQ(dev::memcpy_async(pinned, buf, 4, dev::CopyKind::device_to_host, s), st::success);
  EXPECT_EQ(*pinned, 0);  // still queued behind the blocked task
  gate.open.set_value();
  ASSERT_EQ(dev::stream_synchronize(s), st::success);
  EXPECT_EQ(*pinned, 1);
  dev::free_host(pinned);
  dev::free_device(buf);
  dev::stream_destroy(s);
}

TEST(EmulatedMemory, AllocationsAreAccountedAndCanFail) {
  ASSERT_EQ(dev::set_device(Gpu::kSmall), st::success);
  size_t free0 = 0, total = 0;
  ASSERT_EQ(dev::mem_get_info(&free0, &total), st::success);
  EXPECT_EQ(total, 1ull << 30);
  void* big = nullptr;
  EXPECT_EQ(dev::malloc_device(&big, (1ull << 30) + 1), st::memory_allocation);
  EXPECT_EQ(big, nullptr);
  EXPECT_STREQ(dev::error_string(st::memory_allocation), "out of memory");
  EXPECT_EQ(dev::get_last_error(), st::memory_allocation);
  EXPECT_EQ(dev::get_last_error(), st::success);

  void* p = nullptr;
  ASSERT_EQ(dev::malloc_device(&p, 1 << 20), st::success);
  size_t free1 = 0;
  ASSERT_EQ(dev::mem_get_info(&free1, &total), st::success);
  EXPECT_EQ(free0 - free1, 1u << 20);
  EXPECT_EQ(dev::free_device(p), st::success);
  EXPECT_EQ(dev::free_device(p), st::invalid_value);

  emu::fail_allocation(2);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(dev::malloc_device(&a, 16), st::success);
  EXPECT_EQ(dev::malloc_host(&b, 16), st::memory_allocation);
  EXPECT_EQ(dev::malloc_device(&c, 16), st::success);
  dev::free_device(a);
  dev::free_device(c);
}

TEST(EmulatedMemory, CopiesOutsideAnAllocationAreRefused) {
  ASSERT_EQ(dev::set_device(0), st::success);
  void* p = nullptr;
  ASSERT_EQ(dev::malloc_device(&p, 32), st::success);
  std::vector<uint8_t> host(64);
  EXPECT_EQ(dev::memcpy_sync(p, host.data(), 32, dev::CopyKind::host_to_device), st::success);
  EXPECT_EQ(dev::memcpy_sync(p, host.data(), 33, dev::CopyKind::host_to_device), st::invalid_value);
  EXPECT_EQ(dev::memcpy_sync(host.data(), static_cast<uint8_t*>(p) + 1, 32, dev::CopyKind::device_to_host),
            st::invalid_value);
  EXPECT_EQ(dev::memset_sync(p, 0, 33), st::invalid_value);
  dev::free_device(p);
}

struct LaunchCase {
  const char* what;
  Gpu gpu;
  dev::Dim3 grid, block, cluster;
  size_t smem;
  dev::Status expected;
};

TEST(EmulatedLaunch, RefusesWhatAGpuRefuses) {
  const LaunchCase cases[] = {
      {"largest block", Gpu::kRtx4090, {1}, {1024}, {1}, 0, st::success},
      {"block of 1025", Gpu::kRtx4090, {1}, {1025}, {1}, 0, st::invalid_configuration},
      {"2048 threads in 3D", Gpu::kRtx4090, {1}, {32, 32, 2}, {1}, 0, st::invalid_configuration},
      {"block z 65", Gpu::kRtx4090, {1}, {1, 1, 65}, {1}, 0, st::invalid_configuration},
      {"empty grid", Gpu::kRtx4090, {0}, {32}, {1}, 0, st::invalid_configuration},
      {"grid y 65536", Gpu::kRtx4090, {1, 65536}, {32}, {1}, 0, st::invalid_configuration},
      {"48 KiB dynamic shared", Gpu::kRtx4090, {1}, {32}, {1}, 48 * 1024, st::success},
      {"above 48 KiB without the attribute", Gpu::kRtx4090, {1}, {32}, {1}, 48 * 1024 + 1, st::invalid_value},
      {"cluster before Hopper", Gpu::kRtx4090, {4}, {32}, {2}, 0, st::invalid_configuration},
      {"cluster on Hopper", Gpu::kH100, {4}, {32}, {2}, 0, st::success},
      {"cluster not dividing the grid", Gpu::kH100, {4}, {32}, {3}, 0, st::invalid_configuration},
      {"cluster of 16 without the attribute", Gpu::kH100, {16}, {32}, {16}, 0, st::invalid_configuration},
  };
  for (const LaunchCase& c : cases) {
    ASSERT_EQ(dev::set_device(c.gpu), st::success);
    dev::LaunchConfig config;
    config.grid = c.grid;
    config.block = c.block;
    config.cluster = c.cluster;
    config.dynamic_smem = c.smem;
    bool ran = false;
    EXPECT_EQ(dev::launch(config, &kDummyKernel, nullptr, [&] { ran = true; }), c.expected) << c.what;
    EXPECT_EQ(ran, c.expected == st::success) << c.what;
  }
}

TEST(EmulatedLaunch, KernelAttributesRaiseTheSharedMemoryLimitUpToTheDevice) {
  ASSERT_EQ(dev::set_device(Gpu::kRtx4090), st::success);
  static const char kernel = 0;
  EXPECT_EQ(dev::func_set_attribute(&kernel, dev::FuncAttribute::max_dynamic_shared_memory, 99 * 1024 + 1),
            st::invalid_value);
  ASSERT_EQ(dev::func_set_attribute(&kernel, dev::FuncAttribute::max_dynamic_shared_memory, 91648), st::success);
  dev::FuncAttributes a;
  ASSERT_EQ(dev::func_get_attributes(&a, &kernel), st::success);
  EXPECT_EQ(a.max_dynamic_shared_size_bytes, 91648);
  dev::LaunchConfig config;
  config.block.x = 256;
  config.dynamic_smem = 91648;
  EXPECT_EQ(dev::launch(config, &kernel, nullptr, [] {}), st::success);
  config.dynamic_smem = 91649;
  EXPECT_EQ(dev::launch(config, &kernel, nullptr, [] {}), st::invalid_value);
  // The attribute is per device.
  ASSERT_EQ(dev::set_device(Gpu::kRtx3090), st::success);
  config.dynamic_smem = 91648;
  EXPECT_EQ(dev::launch(config, &kernel, nullptr, [] {}), st::invalid_value);
}

TEST(EmulatedLaunch, AStreamOfAnotherDeviceIsRefused) {
  ASSERT_EQ(dev::set_device(0), st::success);
  dev::Stream s;
  ASSERT_EQ(dev::stream_create(&s), st::success);
  ASSERT_EQ(dev::set_device(1), st::success);
  EXPECT_EQ(enqueue(s, [] {}), st::invalid_resource_handle);
  ASSERT_EQ(dev::set_device(0), st::success);
  EXPECT_EQ(dev::stream_destroy(s), st::success);
}

// The images the library's variants keep, chosen as a driver would.
TEST(EmulatedImages, EachCapabilityLoadsWhatADriverWould) {
  struct Case {
    const char* set;
    int major, minor;
    const char* code;  // null: nothing loads
    const char* ptx_target;
  } const cases[] = {
      {"_sm89", 8, 9, "sm_89", "sm_89"},
      {"_sm89", 9, 0, "compute_89", "sm_89"},      // newer device: the PTX
      {"_sm89", 8, 0, nullptr, nullptr},           // older device: nothing
      {"_sm120a", 12, 0, "sm_120a", "sm_120a"},
      {"_sm120a", 12, 1, "compute_120", "sm_120"},  // `a` code loads on 12.0 only
      {"_sm120a", 10, 0, nullptr, nullptr},
      {"_h100tma", 9, 0, "sm_90a", "sm_90a"},
      {"_h100tma", 10, 0, "compute_90", "sm_90"},  // `a` code and PTX only on 9.0
      {"_h100tma", 8, 9, nullptr, nullptr},
      {"_fallback", 8, 0, "sm_80", "sm_80"},
      {"_fallback", 8, 9, "sm_86", "sm_80"},       // SASS of the same major
      {"_fallback", 9, 0, "sm_90", "sm_80"},
      {"_fallback", 10, 0, "compute_80", "sm_80"},
      {"_fallback", 7, 5, nullptr, nullptr},
      {"_testkit", 8, 9, "compute_80", "sm_80"},
      {"_unknown", 8, 9, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.set) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor);
    const emu::KernelImage* image = emu::choose_image(c.set, c.major, c.minor);
    if (c.code == nullptr) {
      EXPECT_EQ(image, nullptr) << what;
      continue;
    }
    ASSERT_NE(image, nullptr) << what;
    EXPECT_EQ(image->code, c.code) << what;
    EXPECT_EQ(image->ptx_target, c.ptx_target) << what;
    EXPECT_NE(image->ptx.find(std::string(".target ") + c.ptx_target + "\n"), std::string_view::npos) << what;
    EXPECT_NE(image->ptx.find(".entry "), std::string_view::npos) << what;
  }
}

// With no loadable image the launch fails with 209 and nothing runs; a twin
// of a body compiled for one target only runs where that target's PTX loads.
TEST(EmulatedImages, LaunchesRunOnlyTheLoadedCode) {
  struct Case {
    const char* what;
    Gpu gpu;
    const char* images;
    const char* twin_target;
    dev::Status expected;
    bool runs;
  } const cases[] = {
      {"sm89 code on 8.0", Gpu::kA100, "_sm89", nullptr, st::no_kernel_image, false},
      {"sm89 code on 8.9", Gpu::kRtx4090, "_sm89", nullptr, st::success, true},
      {"Hopper body on 9.0", Gpu::kH100, "_h100tma", "sm_90a", st::success, true},
      {"Hopper body from compute_90 on 10.0", Gpu::kB200, "_h100tma", "sm_90a", st::success, false},
      {"other h100tma kernel on 10.0", Gpu::kB200, "_h100tma", nullptr, st::success, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(dev::set_device(c.gpu), st::success);
    dev::LaunchConfig config;
    config.images = c.images;
    config.twin_target = c.twin_target;
    bool ran = false;
    EXPECT_EQ(dev::launch(config, &kDummyKernel, nullptr, [&] { ran = true; }), c.expected) << c.what;
    EXPECT_EQ(ran, c.runs) << c.what;
    EXPECT_EQ(dev::get_last_error(), c.expected) << c.what;
  }
  EXPECT_STREQ(dev::error_string(st::no_kernel_image), "no kernel image is available for execution on the device");
}

}  // namespace
