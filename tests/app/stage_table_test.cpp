#include "main/stage_table.hpp"

#include <gtest/gtest.h>

namespace norvel {
namespace {

TEST(StageTable, AveragesPaddedInTheLibrarysOrder) {
  std::array<double, 12> sums{};
  for (size_t i = 0; i < sums.size(); ++i) sums[i] = static_cast<double>(i + 1);
  sums[9] = 12345.0;  // wider than the column: printed whole
  EXPECT_EQ(format_bonly_profile_table(sums, 4),
            "[bonly-profile] avg CUDA event timings:\n"
            "[bonly-profile]   b_update    0.250 ms/att\n"
            "[bonly-profile]   derive      0.500 ms/att\n"
            "[bonly-profile]   a_uniform   0.750 ms/att\n"
            "[bonly-profile]   a_perm      1.000 ms/att\n"
            "[bonly-profile]   a_fuse      1.250 ms/att\n"
            "[bonly-profile]   b_uniform   1.500 ms/att\n"
            "[bonly-profile]   b_perm      1.750 ms/att\n"
            "[bonly-profile]   b_fuse      2.000 ms/att\n"
            "[bonly-profile]   noise_all   2.250 ms/att\n"
            "[bonly-profile]   gemm      3086.250 ms/att\n"
            "[bonly-profile]   bound       2.750 ms/att\n"
            "[bonly-profile]   total       3.000 ms/att\n");
  std::array<double, 8> full{0.5, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(format_full_profile_table(full, 2),
            "[profile] avg CUDA event timings:\n"
            "[profile]   input     0.250 ms/att\n"
            "[profile]   gen_ab    0.000 ms/att\n"
            "[profile]   commit    0.000 ms/att\n"
            "[profile]   derive    0.000 ms/att\n"
            "[profile]   noise     0.000 ms/att\n"
            "[profile]   gemm      0.000 ms/att\n"
            "[profile]   bound     0.000 ms/att\n"
            "[profile]   total     3.500 ms/att\n");
}

TEST(StageTable, NoAttemptsShowZeros) {
  std::array<double, 12> sums{};
  sums.fill(1.0);
  std::string table = format_bonly_profile_table(sums, 0);
  EXPECT_NE(table.find("[bonly-profile]   total       0.000 ms/att\n"), std::string::npos) << table;
  EXPECT_EQ(table.find("nan"), std::string::npos) << table;
}

}  // namespace
}  // namespace norvel
