// Shared set-up of the loopback tests: a runtime, plain TCP unless a test
// asks for TLS, and a port where nothing listens.
#pragma once

#include <cstdlib>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "pool/runtime.hpp"
#include "testpool/test_pool.hpp"

namespace norvel::pool {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("POOL_TLS", "0", 1); }
  void TearDown() override { unsetenv("POOL_TLS"); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_blocking(runtime_.context(), std::move(task));
  }

  // A loopback port that refuses connections: bound once, then released.
  static uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  Runtime runtime_{2};
};

}  // namespace norvel::pool
