#include "main/product_flags.hpp"

#include <charconv>

#include "gpu/cuda_queries.hpp"
#include "base/env.hpp"
#include "base/output.hpp"

#ifndef NORVEL_DEFAULT_POOL_HOST
#error "NORVEL_DEFAULT_POOL_HOST must be set by the build"
#endif

namespace norvel {

const std::string_view kUsageText =
    "Norvel GPU miner\n\nUSAGE:\n  norvel-gpu-miner --wallet <address> [options]\n\nREQUIRED:\n"
    "  --wallet <address>    payout wallet address\n\nOPTIONS:\n"
    "  --worker <name>       worker / rig name (default: this machine's name)\n"
    "  --gpus   <list>       GPU ids to use, comma-separated, e.g. 0,1 (default: all)\n"
    "  -h, --help            show this help\n";

bool is_pool_mode(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a.size() >= 2 && a.starts_with("--")) || a == "-h") return true;
  }
  return false;
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A present, valid and non-empty variable.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string worker_fallback() {
  if (auto computer = env_text("COMPUTERNAME")) return computer->empty() ? "rig" : *computer;
  if (auto host = env_nonempty("HOSTNAME")) return *host;
  return "rig";
}

}  // namespace

std::vector<int32_t> parse_device_list(std::string_view text) {
  std::vector<int32_t> ids;
  while (true) {
    size_t comma = text.find(',');
    if (auto id = parse_i32(trim(text.substr(0, comma)))) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

std::vector<int32_t> select_devices(bool use_cpu) {
  if (use_cpu) return {0};
  if (auto listed = env_text("NORVEL_GPUS")) {
    auto ids = parse_device_list(*listed);
    if (!ids.empty()) return ids;
  }
  int count = gpu::device_count().value_or(0);
  if (count > 0) {
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = i;
    return ids;
  }
  eprintf("[norvel-gpu-miner] cudaGetDeviceCount returned {}; defaulting to device 0\n", count);
  return {0};
}

Result<std::optional<ProductFlags>> parse_product_flags(const std::vector<std::string>& args) {
  // An option is present without a value when it ends the line.
  std::optional<std::optional<std::string>> wallet, worker, gpus;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    if (name == "-h" || name == "--help") {
      eprint(kUsageText);
      return std::optional<ProductFlags>();
    }
    std::optional<std::optional<std::string>>* slot =
        name == "--wallet" ? &wallet : name == "--worker" ? &worker : name == "--gpus" ? &gpus : nullptr;
    if (!slot) return Error::fmt("unknown option '{}' (try --help)", name);
    if (inline_value) {
      *slot = inline_value;
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      *slot = std::optional<std::string>();
    }
  }
  if (!wallet || !*wallet || (*wallet)->empty()) return Error("missing --wallet <address> (try --help)");

  ProductFlags flags;
  flags.wallet = **wallet;
  flags.pool_host = env_text("POOL_HOST").value_or(NORVEL_DEFAULT_POOL_HOST);
  flags.pool_port = static_cast<uint16_t>(env_unsigned("POOL_PORT", kDefaultPoolPort, UINT16_MAX));
  flags.worker = (worker && *worker && !(*worker)->empty()) ? **worker : worker_fallback();
  if (gpus && *gpus) {
    flags.gpus = parse_device_list(**gpus);
    if (flags.gpus.empty()) return Error("--gpus must be comma-separated device ids, e.g. 0,1");
  } else {
    flags.gpus = select_devices(false);
  }
  flags.manual_m = env_unsigned("NORVEL_M", 0);
  flags.manual_n = env_unsigned("NORVEL_N", 0);
  flags.k = kPoolK;
  return std::optional<ProductFlags>(std::move(flags));
}

std::string short_wallet(std::string_view wallet) {
  if (wallet.size() <= 20) return std::string(wallet);
  // Cuts fall on byte positions; a multi-byte character may be split, which
  // only affects what is shown.
  return fmt::format("{}...{}", wallet.substr(0, 10), wallet.substr(wallet.size() - 6));
}

std::string banner_text(const ProductFlags& flags, bool tls) {
  std::string ids;
  for (size_t i = 0; i < flags.gpus.size(); ++i) ids += fmt::format("{}#{}", i ? " " : "", flags.gpus[i]);
  return fmt::format(
      "Norvel GPU miner\n  GPUs    : {} ({})\n  pool    : {}:{}{}\n  wallet  : {}\n  worker  : {}\n", flags.gpus.size(),
      ids, flags.pool_host, flags.pool_port, tls ? " (TLS)" : "", short_wallet(flags.wallet), flags.worker);
}

}  // namespace norvel
