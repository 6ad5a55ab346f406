#include "main/stage_table.hpp"

#include <fmt/format.h>

namespace norvel {

namespace {

double average(double sum, uint64_t attempts) { return attempts == 0 ? 0.0 : sum / static_cast<double>(attempts); }

}  // namespace

std::string format_full_profile_table(const std::array<double, 8>& sums, uint64_t attempts) {
  std::string out = "[profile] avg CUDA event timings:\n";
  for (size_t i = 0; i < sums.size(); ++i)
    out += fmt::format("[profile]   {:<7} {:7.3f} ms/att\n", kFullStageLabels[i], average(sums[i], attempts));
  return out;
}

std::string format_bonly_profile_table(const std::array<double, 12>& sums, uint64_t attempts) {
  std::string out = "[bonly-profile] avg CUDA event timings:\n";
  for (size_t i = 0; i < sums.size(); ++i)
    out += fmt::format("[bonly-profile]   {:<9} {:7.3f} ms/att\n", kBonlyStageLabels[i], average(sums[i], attempts));
  return out;
}

}  // namespace norvel
