/*
 * Tests is_transient over whole error chains and RetryDelay's back-off. chain() builds an Error
 * from messages listed outermost first. The last message is the cause, and each earlier one is
 * added as context.
 */
#include "pool/transient.hpp"

#include <gtest/gtest.h>

namespace norvel::pool {
namespace {

Error chain(std::vector<std::string> messages) {
  Error e(messages.back());
  // The loop runs i from size-2 down to 0, so {"a","b","c"} becomes Error("c"), then context "b",
  // then context "a".
  for (size_t i = messages.size() - 1; i-- > 0;) e = std::move(e).context(messages[i]);
  return e;
}

TEST(IsTransient, ClassifiesTheWholeChain) {
  struct Case { std::vector<std::string> chain; bool transient; };
  // Matching ignores ASCII case and looks anywhere in the chain, so "invalid wallet: RESET
  // required" is transient. Certificate failures are transient too, while rejections, parse errors
  // and invalid server names are not.
  const std::vector<Case> cases = {
      {{"connect pool.example:50001", "Connection refused (os error 111)"}, true},
      {{"CONNECT POOL:1", "CONNECTION REFUSED"}, true},
      {{"TLS handshake with pool:443", "invalid peer certificate: certificate has expired"}, true},
      {{"pool closed connection without a response"}, true},
      {{"Connection reset by peer (os error 104)"}, true},
      {{"timed out after 30 s"}, true},
      {{"pool says: Timeout, try later"}, true},
      {{"Broken pipe (os error 32)"}, true},
      {{"Network is unreachable"}, true},
      {{"No route to host"}, true},
      {{"operation would block"}, true},
      {{"failed to lookup address information: Name or service not known"}, true},
      {{"could not resolve to any address"}, true},
      {{"invalid wallet: RESET required"}, true},
      {{"authorize rejected"}, false},
      {{"invalid address format"}, false},
      {{"no result in getMiningInfo response"}, false},
      {{"missing incomplete_header_bytes"}, false},
      {{"missing target"}, false},
      {{"base64 decode header", "invalid length 2: not a multiple of 4"}, false},
      {{"parse target: -5", "a character is not in the range 0-9"}, false},
      {{"parse response: {\n", "parse error at line 1"}, false},
      {{"invalid TLS server name '127.1'", "invalid DNS name"}, false},
      {{"stream did not contain valid UTF-8"}, false},
      {{"ÉCHEC TIMED OUT"}, true},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(chain(c.chain)), c.transient) << chain(c.chain).chain();
}

TEST(RetryDelay, DoublesFromTwoUpToThirtyAndResets) {
  RetryDelay delay;
  std::vector<uint64_t> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(delay.seconds());
    delay.advance();
  }
  // Doubling from 2 gives 2, 4, 8, 16; the next value, 32, is capped to 30, and every later value
  // stays 30.
  EXPECT_EQ(waits, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30, 30}));
  delay.reset();
  EXPECT_EQ(delay.seconds(), 2u);
}

}  // namespace
}  // namespace norvel::pool
