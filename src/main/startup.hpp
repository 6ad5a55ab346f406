// Pool-mode start-up: banner, the first job with its retry loops, shape
// choice and the hand-over to the driver.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "main/product_flags.hpp"
#include "base/error.hpp"

namespace norvel {

asio::awaitable<Result<void>> run_product(ProductFlags flags, asio::io_context& runtime);

// The asynchronous main body: mode switch, then pool or developer mode.
asio::awaitable<Result<void>> main_body(std::vector<std::string> args, asio::io_context& runtime);

}  // namespace norvel
