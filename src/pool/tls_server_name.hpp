// Which host texts may be used as a TLS server name.
#pragma once

#include <string_view>

namespace norvel::pool {

// A DNS name as TLS accepts it: at most 253 characters (one trailing dot
// aside), labels of 1 to 63 letters, digits, '-' or '_' that neither start nor
// end with '-', and a last label that is not all digits.
bool is_valid_dns_name(std::string_view name);

}  // namespace norvel::pool
