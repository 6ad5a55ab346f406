// Developer mode: the shape from the command line, the switches from the
// environment, a local pool, the worker "anonymous", and a run that stops
// after a few accepted shares. Two or more GPUs go to the multi-GPU driver;
// otherwise one GPU, or the CPU, mines in a loop of its own after the
// self-checks, validations and benchmarks.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/error.hpp"

namespace norvel {

// Arguments include the program name first.
asio::awaitable<Result<void>> run_developer(std::vector<std::string> args, asio::io_context& runtime);

}  // namespace norvel
