// The program as the end-to-end tests run it: the same program, built with
// the test trust anchors and trusting the root named by NORVEL_TEST_ROOT_PEM.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "main/program_main.hpp"
#include "testpool/test_trust_anchors.hpp"

int main(int argc, char** argv) {
  if (const char* path = std::getenv("NORVEL_TEST_ROOT_PEM")) {
    std::ifstream f(path);
    std::stringstream pem;
    pem << f.rdbuf();
    norvel::testpool::trust_test_root(pem.str());
  }
  return norvel::program_main(argc, argv);
}
