// The process-wide TLS client configuration.
#pragma once

#include <string_view>
#include <vector>

#include <asio/ssl/context.hpp>

namespace norvel::pool {

// Built on the first call, then shared read-only: TLS 1.3 and 1.2 only, the
// compiled-in trust anchors as the only roots, standard verification of the
// server's chain, no client certificate, no protocol negotiation.
asio::ssl::context& tls_connector();

// The PEM texts of the trust anchors the connector is built from. Defined
// outside norvel_pool_client: the program links the public web root set
// (norvel_pool), the test library a set that adds its own test root.
std::vector<std::string_view> trust_anchor_pems();

// The public web root set, compiled in at build time.
std::vector<std::string_view> public_root_pems();

}  // namespace norvel::pool
