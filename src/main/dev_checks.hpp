// Developer mode's checks between the job line and the loop: the two
// self-checks of every GPU start and the validations the environment asks
// for, each comparing the device with the CPU reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/dev_attempt.hpp"
#include "base/error.hpp"

namespace norvel {

struct Job;

// Device noise against host noise (device-noise, full and resident modes).
Result<void> check_device_noise(DevRig& rig, const Job& job);
// Device commitments against host BLAKE3 (full and resident modes).
Result<void> check_commitment(DevRig& rig, const Job& job);
// VALIDATE_BONLY: one resident attempt keeps B's tree and root exact.
Result<void> validate_bonly(DevRig& rig, const Job& job);
// VALIDATE_XORED: the separate search's transcript words against the CPU's.
Result<void> validate_xored(DevRig& rig, const Job& job);
// VALIDATE_WINNER: the fused search finds exactly the CPU's best tile.
Result<void> validate_winner(DevRig& rig, const Job& job);

// The self-checks the mode calls for, then the validations the environment
// switches on, in that order; the first failure ends them.
Result<void> run_dev_checks(DevRig& rig, const Job& job);

// The first index at which two buffers differ within the shorter one.
std::optional<size_t> first_difference(std::span<const int8_t> a, std::span<const int8_t> b);

// The error of a transcript whose first differing word is at `index`.
std::string xored_mismatch_text(const std::vector<int32_t>& gpu, const std::vector<int32_t>& cpu, size_t index,
                                uint64_t n_row_tiles, uint64_t n_col_tiles);

}  // namespace norvel
