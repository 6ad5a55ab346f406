/*
 * Tests device_info and run_child, using a fake nvidia-smi shell script placed first on PATH and
 * two emulated GPUs described in NORVEL_EMULATED_GPUS. The name comes from the script's trimmed
 * output, and a fallback name is used when the run prints nothing or fails. Compute capability, SM
 * count and memory come from the emulated entry for that index. Each script writes its arguments
 * to a file, which args() reads back.
 */
#include "gpu/device_info.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>


namespace norvel::gpu {
namespace {

namespace fs = std::filesystem;

// A folder holding an `nvidia-smi` script, put first on PATH. The script
// records its arguments and prints what the case asks for.
class FakeSmi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two emulated GPUs for this process, chosen before any device call.
    setenv("NORVEL_EMULATED_GPUS", "RTX 4090,8.9,128,24;H100 80GB HBM3,9.0,132,80", 1);
  }
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at the same time from
    // sharing one script.
    dir_ = fs::temp_directory_path() / ("norvel-smi-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Putting the folder first on PATH makes the shell find this script before any installed tool
    // of the same name. TearDown restores the saved PATH.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void script(const std::string& body) {
    fs::path p = dir_ / "nvidia-smi";
    // The script's first line overwrites the args file on each run, so args() sees only the most
    // recent call.
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << (dir_ / "args").string() << "\n" << body << "\n";
    // Without the execute bit, running the script would fail and every case would get the fallback
    // name.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string args() {
    std::ifstream f(dir_ / "args");
    std::string line;
    std::getline(f, line);
    return line;
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeSmi, NameIsTrimmedOutputOfASuccessfulRun) {
  script("printf '  NVIDIA GeForce RTX 4090 \\n'");
  DeviceInfo d = device_info(0);
  EXPECT_EQ(args(), "-i 0 --query-gpu=name --format=csv,noheader");
  EXPECT_EQ(d.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(d.device, 0);
  EXPECT_EQ(d.cc_major, 8);
  EXPECT_EQ(d.cc_minor, 9);
  EXPECT_EQ(d.sm_count, 128);
  // The emulated memory field 24 is read as GiB: 24 << 30 bytes.
  EXPECT_EQ(d.total_bytes, 24ull << 30);
  EXPECT_GT(d.free_bytes, 0u);
  EXPECT_LE(d.free_bytes, d.total_bytes);
  DeviceInfo h = device_info(1);
  EXPECT_EQ(h.cc_major, 9);
  EXPECT_EQ(h.sm_count, 132);
}

// Empty output and a nonzero exit status both give "CUDA device <id>", even when the tool printed
// a name before failing. Bytes that are not valid UTF-8 are replaced, not dropped.
TEST_F(FakeSmi, FallbackNameWhenTheToolSaysNothingOrFails) {
  script("echo");
  EXPECT_EQ(device_info(0).name, "CUDA device 0");
  script("echo 'Tesla X'; exit 3");
  EXPECT_EQ(device_info(1).name, "CUDA device 1");
  script("printf 'caf\\377e\\n'");
  EXPECT_EQ(device_info(0).name, "caf\xEF\xBF\xBD" "e");  // invalid bytes replaced
}

// Index 9 is not among the two emulated GPUs, and neither is -1, so both get zero in every field.
// The last call shows that -1 is passed to the tool unchanged.
TEST_F(FakeSmi, MissingDeviceGivesZerosEverywhere) {
  script("exit 6");
  for (int id : {9, -1}) {
    DeviceInfo d = device_info(id);
    EXPECT_EQ(d.name, "CUDA device " + std::to_string(id));
    EXPECT_EQ(d.free_bytes, 0u);
    EXPECT_EQ(d.total_bytes, 0u);
    EXPECT_EQ(d.cc_major, 0);
    EXPECT_EQ(d.cc_minor, 0);
    EXPECT_EQ(d.sm_count, 0);
  }
  EXPECT_EQ(args(), "-i -1 --query-gpu=name --format=csv,noheader");
}

// A program that cannot be started gives an empty result, not an error exit status.
TEST(RunChild, MissingProgram) { EXPECT_FALSE(run_child({"norvel-no-such-program-here"}).has_value()); }

}  // namespace
}  // namespace norvel::gpu
