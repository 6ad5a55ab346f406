// Certificates for the test pool, made with the openssl command line in a
// folder of the caller's choosing.
#pragma once

#include <filesystem>
#include <string>

namespace norvel::testpool {

// A server's certificate (leaf first) and private key, as files.
struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

struct TestCertificates {
  std::string root_pem;    // the test root, for the client to trust
  TlsIdentity valid;       // localhost, 127.0.0.1 and ::1, signed by the root
  TlsIdentity wrong_name;  // wrong-name.test only, signed by the root
  TlsIdentity expired;     // localhost and 127.0.0.1, signed by the root, expired
  TlsIdentity self_signed; // localhost and 127.0.0.1, signed by itself
  TlsIdentity cn_only;     // subject CN=localhost and no alternative names, signed by the root

  // Throws std::runtime_error when openssl fails.
  static TestCertificates make(const std::filesystem::path& dir);
};

}  // namespace norvel::testpool
