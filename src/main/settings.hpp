// Pool-mode settings read from the environment after the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvel {

// Floating point: optional sign, digits with optional fraction and exponent,
// or inf, infinity and nan in any case; nothing around it.
std::optional<double> parse_float(std::string_view text);

// Unsigned 64-bit decimal, or hexadecimal after "0x"/"0X", with surrounding
// white space removed first.
std::optional<uint64_t> parse_seed(std::string_view text);

// The client salt: NORVEL_NONCE_SEED, or random (with a warning line when
// the variable is set but is not a number).
uint64_t client_salt();

// The quoted, escaped debug form of a text, cut as printable() cuts.
std::string debug_quoted(std::string_view text);

struct RunSettings {
  double interval = 10.0;      // HASHRATE_INTERVAL
  bool no_submit = false;      // NO_SUBMIT
  uint64_t refetch_every = 4;  // REFETCH_EVERY
};

RunSettings read_run_settings();

// NORVEL_AUTOTUNE is exactly "1" or "true".
bool autotune_requested();

}  // namespace norvel
