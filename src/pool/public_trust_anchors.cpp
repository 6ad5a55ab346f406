// The program trusts exactly the public web root set.
#include "pool/tls_connector.hpp"

namespace norvel::pool {

std::vector<std::string_view> trust_anchor_pems() { return public_root_pems(); }

}  // namespace norvel::pool
