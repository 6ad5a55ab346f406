/*
 * Builds each JSON-RPC request line from a fixed template. Address and worker pass through
 * json_string, so they arrive quoted and escaped, while the proof, header and target texts are
 * pasted in raw.
 */
#include "pool/request_texts.hpp"

#include <fmt/format.h>

#include "pool/json_value.hpp"

namespace norvel::pool {

std::string get_mining_info_request() {
  return R"({"jsonrpc":"2.0","method":"getMiningInfo","params":{},"id":1})";
}

std::string authorize_request(std::string_view address, std::string_view worker) {
  // In fmt templates doubled braces are literal braces; only the two {} slots take values.
  return fmt::format(R"({{"jsonrpc":"2.0","method":"authorize","params":{{"address":{},"worker":{}}},"id":3}})",
                     json_string(address), json_string(worker));
}

std::string submit_plain_proof_request(std::string_view worker, std::string_view plain_proof_b64,
                                       std::string_view header_text, std::string_view target_text) {
  // Proof and header land inside quotes the template writes, but the target lands bare, so it must
  // already be JSON number text.
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"submitPlainProof","params":{{"plain_proof":"{}","mining_job":{{)"
      R"("incomplete_header_bytes":"{}","target":{}}},"worker":{}}},"id":2}})",
      plain_proof_b64, header_text, target_text, json_string(worker));
}

std::string subscribe_request() {
  return R"({"jsonrpc":"2.0","id":4,"method":"subscribe","params":{"notify":true}})";
}

std::string work_channel_authorize_request(std::string_view address, std::string_view worker) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":3,"method":"authorize","params":{{"address":{},"worker":{}}}}})",
                     json_string(address), json_string(worker));
}

}  // namespace norvel::pool
