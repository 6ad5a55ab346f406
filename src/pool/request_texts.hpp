// The request lines the pool client sends: fixed templates with a few values
// inserted, written without white space (the line end is added on writing).
#pragma once

#include <string>
#include <string_view>

namespace norvel::pool {

std::string get_mining_info_request();
std::string authorize_request(std::string_view address, std::string_view worker);
// The proof, header and target texts are inserted byte for byte: Base64 and
// decimal digits need no escaping, and the target goes out as a bare number.
std::string submit_plain_proof_request(std::string_view worker, std::string_view plain_proof_b64,
                                       std::string_view header_text, std::string_view target_text);

// The work channel's own forms: `id` comes before `method`.
std::string subscribe_request();
std::string work_channel_authorize_request(std::string_view address, std::string_view worker);

}  // namespace norvel::pool
