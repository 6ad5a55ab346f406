/*
 * Keeps test root certificates in one process-wide deque behind one mutex. Supplies the pool
 * client's trust anchors as the public roots followed by every registered test root, and counts
 * each request for them.
 */
#include "testpool/test_trust_anchors.hpp"

#include <deque>
#include <mutex>

#include "pool/tls_connector.hpp"

namespace norvel::testpool {
namespace {

std::mutex mutex;
std::deque<std::string> test_roots;  // a deque: views into it stay valid
size_t requests = 0;

}  // namespace

void trust_test_root(std::string pem) {
  std::lock_guard lock(mutex);
  test_roots.push_back(std::move(pem));
}

size_t trust_anchor_requests() {
  std::lock_guard lock(mutex);
  return requests;
}

}  // namespace norvel::testpool

namespace norvel::pool {

std::vector<std::string_view> trust_anchor_pems() {
  std::lock_guard lock(testpool::mutex);
  // The count shares the registration lock, so trust_anchor_requests sees each call that has
  // finished.
  ++testpool::requests;
  std::vector<std::string_view> pems = public_root_pems();
  pems.insert(pems.end(), testpool::test_roots.begin(), testpool::test_roots.end());
  return pems;
}

}  // namespace norvel::pool
