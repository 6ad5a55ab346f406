// norvel-gpu-miner: the process entry.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/startup.hpp"
#include "pool/runtime.hpp"
#include "util/output.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<norvel::pool::Runtime> runtime;
  try {
    runtime = std::make_unique<norvel::pool::Runtime>(std::max(4u, std::thread::hardware_concurrency()));
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  norvel::Result<void> result =
      norvel::pool::run_blocking(runtime->context(), norvel::main_body(std::move(args), runtime->context()));
  int status = 0;
  if (!result.ok()) {
    norvel::eprintf("Error: {}\n", result.error().report());
    status = 1;
  }
  // Submissions still running are abandoned with the process, unawaited.
  std::fflush(stderr);
  std::_Exit(status);
}
