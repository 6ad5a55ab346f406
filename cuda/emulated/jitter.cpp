// NORVEL_EMULATED_JITTER: the seeded delays of the emulated streams.
#include <charconv>

#include "emulated/emulated_device.hpp"

namespace norvel::emu {
namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t stream_hash(uint64_t seed, int slot) { return mix(seed ^ mix(uint64_t(slot) + 1)); }

}  // namespace

std::optional<uint64_t> parse_jitter_seed(std::string_view text, std::string* error) {
  uint64_t seed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    *error = "NORVEL_EMULATED_JITTER: not a seed (an unsigned decimal number): \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  return seed;
}

JitterPace jitter_pace(uint64_t seed, int slot) {
  switch (stream_hash(seed, slot) % 4) {
    case 0: return JitterPace::none;
    case 1: return JitterPace::light;
    default: return JitterPace::heavy;
  }
}

uint32_t jitter_delay_us(uint64_t seed, int slot, uint64_t op) {
  const uint64_t r = mix(stream_hash(seed, slot) ^ mix(op));
  switch (jitter_pace(seed, slot)) {
    case JitterPace::none: return 0;
    case JitterPace::light: return uint32_t(r % kJitterLightMaxUs);
    case JitterPace::heavy: return uint32_t(kJitterHeavyMaxUs / 2 + r % (kJitterHeavyMaxUs / 2));
  }
  return 0;
}

}  // namespace norvel::emu
