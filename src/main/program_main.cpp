#include "main/program_main.hpp"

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
#include "base/output.hpp"

namespace norvel {

int program_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<pool::Runtime> runtime;
  try {
    runtime = std::make_unique<pool::Runtime>(std::max(4u, std::thread::hardware_concurrency()));
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  Result<void> result = pool::run_blocking(runtime->context(), main_body(std::move(args), runtime->context()));
  int status = 0;
  if (!result.ok()) {
    eprintf("Error: {}\n", printable(result.error()).report());
    status = 1;
  }
  // Submissions still running are abandoned with the process, unawaited.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace norvel
