// The text rules of the transport: white-space trimming, POOL_TLS and which
// hosts are valid TLS server names.
#include <cstdlib>

#include <gtest/gtest.h>

#include "pool/pool_stream.hpp"
#include "pool/tls_server_name.hpp"
#include "pool/white_space.hpp"

namespace norvel::pool {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space_end("{\"a\":1}\r\n"), "{\"a\":1}");
  EXPECT_EQ(trim_white_space_end(" x \t\v\f\u00a0\u2028\u3000"), " x");
  EXPECT_EQ(trim_white_space_end("x\u200b"), "x\u200b");  // zero-width space is no white space
  EXPECT_EQ(trim_white_space_end("é"), "é");
  EXPECT_EQ(trim_white_space_end(" \n "), "");
  EXPECT_EQ(trim_white_space("\u0085 off\u2003\n"), "off");
}

TEST(TlsEnabled, ReadsPoolTlsAtEveryCall) {
  struct Case { const char* value; bool tls; };
  const Case cases[] = {
      {"", true}, {"1", true}, {"yes", true}, {"true", true}, {"on", true}, {"disable", true},
      {"0", false}, {"no", false}, {"off", false}, {"false", false}, {"  OFF  ", false},
      {"False\n", false}, {"\u00a0No", false}, {"o ff", true},
  };
  for (const auto& c : cases) {
    setenv("POOL_TLS", c.value, 1);
    EXPECT_EQ(tls_enabled(), c.tls) << '"' << c.value << '"';
  }
  setenv("POOL_TLS", "no\xff", 1);  // not valid text: as if unset
  EXPECT_TRUE(tls_enabled());
  unsetenv("POOL_TLS");
  EXPECT_TRUE(tls_enabled());
}

TEST(TlsServerName, AcceptsDnsNamesOnly) {
  for (const char* ok : {"localhost", "pool.example.com", "pool.example.com.", "a-b.c_d.example", "x1.example9",
                         "1.example"}) {
    EXPECT_TRUE(is_valid_dns_name(ok)) << ok;
  }
  const std::string long_label(64, 'a');
  std::string labels;  // four labels of 62 letters, 252 characters with their dots
  for (int i = 0; i < 4; ++i) labels += std::string(62, 'a') + ".";
  EXPECT_TRUE(is_valid_dns_name(labels + "a"));  // 253 characters
  for (const std::string& bad : std::vector<std::string>{"", ".", "127.1", "1.2.3.4", "-pool.example", "pool-.example", "pool..example",
                          "pool example", "pool:50001", "[::1]", "pööl.example", long_label + ".example",
                          labels + "ab"}) {
    EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvel::pool
