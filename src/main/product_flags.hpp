// Pool-mode command line and the environment read while parsing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace norvel {

inline constexpr uint64_t kPoolK = 2048;
inline constexpr uint16_t kDefaultPoolPort = 50001;

extern const std::string_view kUsageText;

struct ProductFlags {
  std::string wallet;
  std::string worker;
  std::string pool_host;
  std::vector<int32_t> gpus;
  uint64_t manual_m = 0;
  uint64_t manual_n = 0;
  uint64_t k = kPoolK;
  uint16_t pool_port = kDefaultPoolPort;
};

// True when the arguments after the program name ask for pool mode.
bool is_pool_mode(const std::vector<std::string>& args);

// Arguments include the program name first. None means the usage text was
// asked for and has been printed; the caller ends the process with status 0.
Result<std::optional<ProductFlags>> parse_product_flags(const std::vector<std::string>& args);

// Comma-separated device ids; pieces that do not parse are skipped.
std::vector<int32_t> parse_device_list(std::string_view text);

// Device ids when the command line names none.
std::vector<int32_t> select_devices(bool use_cpu);

// The wallet as shown in the banner and the refused-login message.
std::string short_wallet(std::string_view wallet);

// The five banner lines of pool mode.
std::string banner_text(const ProductFlags& flags, bool tls);

}  // namespace norvel
