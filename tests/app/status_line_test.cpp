#include "main/status_line.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvel {
namespace {

// ops per attempt 1e12 makes a rate of one attempt per second 1.0 TH/s.
StatusSample sample(std::vector<uint64_t> attempts, std::vector<int32_t> devices, double seconds) {
  StatusSample s;
  s.attempts = std::move(attempts);
  s.devices = std::move(devices);
  s.cap = 64;
  s.ops_per_attempt = 1e12;
  s.window_seconds = 10;
  s.total_seconds = seconds;
  return s;
}

TEST(PoolStatus, ElapsedTimeAndRates) {
  StatusSample s = sample({37250}, {0}, 3725.9);
  s.previous_total = 37000;
  s.accepted = 3;
  EXPECT_EQ(format_pool_status(s, ""), "01:02:05 |   25.0 TH/s window |   10.0 TH/s avg | shares: 3 accepted\n");
  StatusSample long_run = sample({0}, {0}, 360000);
  EXPECT_EQ(format_pool_status(long_run, "").substr(0, 9), "100:00:00");
}

TEST(PoolStatus, IdleWindowShowsZeroWhileAverageStays) {
  StatusSample s = sample({500}, {0}, 100);
  s.previous_total = 500;
  EXPECT_EQ(format_pool_status(s, ""), "00:01:40 |    0.0 TH/s window |    5.0 TH/s avg | shares: 0 accepted\n");
}

TEST(PoolStatus, SuffixesAppearOnlyWithSomethingToSay) {
  StatusSample s = sample({100, 300}, {0, 2}, 100);
  s.previous_total = 400;
  s.net_err = 2;
  EXPECT_EQ(format_pool_status(s, " | d"),
            "00:01:40 |    0.0 TH/s window |    4.0 TH/s avg | shares: 0 accepted, 2 net-err  [gpu0:1 gpu2:3] | d\n");
  s.rejected = 1;
  s.dropped = 5;
  EXPECT_EQ(format_pool_status(s, ""),
            "00:01:40 |    0.0 TH/s window |    4.0 TH/s avg | shares: 0 accepted, 1 rejected, 2 net-err"
            "  [gpu0:1 gpu2:3] | queue: 0/64, dropped: 5\n");
}

TEST(DevStatus, EveryCounter) {
  StatusSample s = sample({20, 30}, {1, 3}, 10);
  s.hits = 4;
  s.accepted = 2;
  s.submitted = 3;
  s.rejected = 1;
  s.pending = 1;
  EXPECT_EQ(format_dev_status(s, ""),
            "[hashrate] att=50 hits=4 accepted=2/3 rejected=1 net_err=0 pending=1/64 dropped=0 | "
            "window=5.0 TH/s total=5.0 TH/s [w0g1=2 w1g3=3]\n");
}

TEST(Diag, RssItem) {
  EXPECT_EQ(rss_item("Name:\tx\nVmRSS:\t  123456 kB\r\nVmRSS: 1 kB\n"), "rss:120MiB");
  EXPECT_EQ(rss_item("VmRSS:\n"), std::nullopt);
  EXPECT_EQ(rss_item("VmRSS: x12 kB\nVmRSS: 2048 kB\n"), std::nullopt);  // only the first line counts
  EXPECT_EQ(rss_item("VmHWM: 1 kB\n"), std::nullopt);
}

TEST(Diag, SuffixOnlyWhenSet) {
  unsetenv("NORVEL_DIAG");
  EXPECT_EQ(diag_suffix({0}), "");
  setenv("NORVEL_DIAG", "", 1);
  std::string d = diag_suffix({7});
  EXPECT_TRUE(d.starts_with(" | rss:")) << d;
  // Device 7 does not exist: its query fails and shows as zero.
  EXPECT_TRUE(d.ends_with(" vram_free:gpu7:0.0/0.0GiB")) << d;
  unsetenv("NORVEL_DIAG");
}

}  // namespace
}  // namespace norvel
