// Which variant a new handle uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvel::kernel {

enum Variant : int32_t { kSm89 = 0, kSm120a = 1, kH100Tma = 2, kFallback = 3 };

// The variant forced by a NORVEL_KERNEL_VARIANT value (exact, case-sensitive),
// or none for any other value.
std::optional<Variant> forced_variant(std::string_view value);

// The variant of a compute capability.
Variant variant_for_capability(int major, int minor);

// Read at every call: the forced variant, else the device's capability, else
// (properties unreadable) the fallback.
Variant choose_variant(int32_t device);

}  // namespace norvel::kernel
