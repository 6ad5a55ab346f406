// The tables of average stage times that the timed attempts print.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvel {

// Stage labels in the order of the library's timing arrays.
inline constexpr std::array<const char*, 8> kFullStageLabels = {"input", "gen_ab", "commit", "derive",
                                                                "noise", "gemm",   "bound",  "total"};
inline constexpr std::array<const char*, 12> kBonlyStageLabels = {
    "b_update", "derive", "a_uniform", "a_perm",    "a_fuse", "b_uniform",
    "b_perm",   "b_fuse", "noise_all", "gemm",      "bound",  "total"};

// The whole table, line feeds included: a heading, then each stage's sum in
// milliseconds divided by `attempts` (0 attempts shows every stage as 0).
std::string format_full_profile_table(const std::array<double, 8>& sums, uint64_t attempts);
std::string format_bonly_profile_table(const std::array<double, 12>& sums, uint64_t attempts);

}  // namespace norvel
