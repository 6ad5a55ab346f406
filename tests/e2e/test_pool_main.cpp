// norvel-test-pool: the test pool as a program, for trying the miner on a
// machine without a real pool. It serves one job over TLS on loopback,
// verifies every submitted share and prints each verdict.
//
//   norvel-test-pool <folder>
//
// It writes its certificates and root (root.pem) into the folder, then the
// file `port` holding the port it listens on, and runs until it is ended.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "share_verifier.hpp"
#include "testpool/test_pool.hpp"
#include "base/base64.hpp"
#include "base/output.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: norvel-test-pool <folder>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  using namespace norvel;
  fs::path dir = argv[1];
  fs::create_directories(dir);
  auto certs = testpool::TestCertificates::make(dir);
  std::ofstream(dir / "root.pem") << certs.root_pem;

  std::vector<uint8_t> header(76);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 5 + 3);
  // 2^226: about one share per 16 attempts of a 128 x 256 product.
  testpool::Job job{base64_encode(header),
                    "107839786668602559178668060348078522694548577690162289924414440996864", false};

  testpool::TestPool::Options options;
  options.tls = certs.valid;
  testpool::TestPool pool(options);
  pool.set_job(job);
  uint64_t accepted = 0, rejected = 0;
  pool.set_submit_verdict([&](const nlohmann::json& params) {
    auto mining_job = params.value("mining_job", nlohmann::json::object());
    auto ok = mining_job.value("incomplete_header_bytes", "") == job.header
                  ? testpool::verify_share(params.value("plain_proof", ""), job.header, job.target)
                  : Result<void>(Error("unknown job"));
    if (ok.ok()) {
      eprintf("[test-pool] share verified and accepted ({})\n", ++accepted);
      return std::string("accepted");
    }
    eprintf("[test-pool] share rejected ({}): {}\n", ++rejected, ok.error().chain());
    return "rejected: " + ok.error().chain();
  });
  std::ofstream(dir / "port.tmp") << pool.port() << "\n";
  fs::rename(dir / "port.tmp", dir / "port");
  eprintf("[test-pool] listening on localhost:{} (TLS)\n", pool.port());
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
