#include "variant_choice.hpp"

#include "device/device.hpp"
#include "base/env.hpp"

namespace norvel::kernel {

std::optional<Variant> forced_variant(std::string_view v) {
  if (v == "sm89" || v == "sm_89") return kSm89;
  if (v == "sm120a" || v == "sm_120a") return kSm120a;
  if (v == "h100tma" || v == "h100" || v == "sm90a" || v == "sm_90a") return kH100Tma;
  if (v == "fallback") return kFallback;
  return std::nullopt;
}

Variant variant_for_capability(int major, int minor) {
  if (major == 8 && minor == 9) return kSm89;
  if (major == 9) return kH100Tma;
  if (major == 12) return kSm120a;
  return kFallback;
}

Variant choose_variant(int32_t device) {
  if (const auto value = env_text("NORVEL_KERNEL_VARIANT")) {
    if (const auto forced = forced_variant(*value)) return *forced;
  }
  dev::DeviceProps props;
  if (dev::get_device_properties(&props, device) != dev::status::success) return kFallback;
  return variant_for_capability(props.major, props.minor);
}

}  // namespace norvel::kernel
