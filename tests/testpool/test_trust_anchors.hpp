// The trust anchors of the test build of the pool client: the public web root
// set plus the test roots registered here. Linked instead of the program's
// anchors (norvel_pool); the program itself has no such hook.
#pragma once

#include <cstddef>
#include <string>

namespace norvel::testpool {

// Must be called before the first TLS connection of the process: the TLS
// configuration is built once.
void trust_test_root(std::string pem);

// How often the TLS configuration has asked for its trust anchors.
size_t trust_anchor_requests();

}  // namespace norvel::testpool
