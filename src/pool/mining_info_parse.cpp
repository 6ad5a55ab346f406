/*
 * Checks a job object's header and target and decodes them into MiningInfo, keeping both received
 * texts beside their decoded values.
 */
#include "pool/mining_info_parse.hpp"

#include "base/base64.hpp"

namespace norvel::pool {

Result<MiningInfo> parse_mining_info(const JsonValue& job) {
  const JsonValue* header = job.member("incomplete_header_bytes");
  if (!header || !header->is_string()) return Error("missing incomplete_header_bytes");
  MiningInfo info;
  info.header_text = *header->as_string();
  info.header_bytes = NORVEL_TRY(base64_decode(info.header_text).context("base64 decode header"));

  const JsonValue* target = job.member("target");
  if (!target) return Error("missing target");
  // A string target gives its content, a number target its received digits.
  std::string text = target->dump();
  // A string dumps with its quotes: for the string 123 the dump has five characters, begin 1 and
  // end 3, giving 123. The number 123 gives begin 0 and end 2.
  size_t begin = text.find_first_not_of('"');
  size_t end = text.find_last_not_of('"');
  info.target_text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  info.target_value = NORVEL_TRY(U256::from_decimal(info.target_text).context(
      fmt::format("parse target: {}", info.target_text)));
  return info;
}

}  // namespace norvel::pool
