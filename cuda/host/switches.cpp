#include "host/switches.hpp"

#include <cstdlib>

#include "base/env.hpp"

namespace norvel::kernel {

bool switch_on(const std::optional<std::string>& value) {
  return value.has_value() && std::strtol(value->c_str(), nullptr, 10) != 0;
}

bool persist_a_l2_on() {
  static const bool on = switch_on(env_text("PERSIST_A_L2"));
  return on;
}

bool smem_noise_on() {
  static const bool on = switch_on(env_text("SMEM_NOISE"));
  return on;
}

}  // namespace norvel::kernel
