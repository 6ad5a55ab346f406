/*
 * Builds a throwaway certificate set for TLS tests by running the openssl command line in a shell.
 * It makes one self-signed root, four leaves signed by that root (valid, wrong name, expired, no
 * alternative names) and one separate self-signed leaf. Every command appends its output to
 * openssl.log in the target folder, and a nonzero exit becomes std::runtime_error naming the
 * command. The root must exist before any leaf, because each signed leaf reads root.pem and
 * root.key from the same folder.
 */
#include "testpool/certificates.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace norvel::testpool {
namespace {

namespace fs = std::filesystem;

// Output is appended, not overwritten, so the log keeps every command's output in order.
void run(const std::string& command, const fs::path& log) {
  std::string full = command + " >>'" + log.string() + "' 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + command + " (see " + log.string() + ")");
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each call makes a fresh P-256 EC key, and -nodes leaves it unencrypted so a server can load it
// without a passphrase.
const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Single quotes keep the shell from splitting a path that contains spaces.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A leaf for the subject /CN=`cn` signed by the root, in files named after
// `name`; `days` below 0 gives an expired certificate, empty `alt_names` one
// without subject alternative names.
TlsIdentity signed_leaf(const fs::path& dir, const std::string& name, const std::string& cn,
                        const std::string& alt_names, int days, const fs::path& log) {
  fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), cert = dir / (name + ".pem"),
           ext = dir / (name + ".ext");
  // With empty alt_names the file opens with a blank line and carries no subjectAltName, which is
  // what leaves cn_only with its CN alone. CA:FALSE and serverAuth limit every leaf to server use.
  write(ext, (alt_names.empty() ? "" : "subjectAltName=" + alt_names) +
                 "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=serverAuth\n");
  run("openssl req -new " + std::string(kNewKey) + " -keyout " + q(key) + " -out " + q(csr) + " -subj /CN=" + cn, log);
  // -CAcreateserial lets openssl create the root's serial file on the first signing instead of
  // failing.
  run("openssl x509 -req -in " + q(csr) + " -CA " + q(dir / "root.pem") + " -CAkey " + q(dir / "root.key") +
          " -CAcreateserial -days " + std::to_string(days) + " -extfile " + q(ext) + " -out " + q(cert),
      log);
  // Paths, not contents; TestPool's TLS setup loads the files itself.
  return {cert.string(), key.string()};
}

}  // namespace

TestCertificates TestCertificates::make(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path log = dir / "openssl.log";
  const std::string local_names = "DNS:localhost,IP:127.0.0.1,IP:::1";

  // -x509 makes the root self-signed in one step, and CA:TRUE with keyCertSign lets it sign the
  // leaves below.
  run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + q(dir / "root.key") + " -out " +
          q(dir / "root.pem") + " -days 30 -subj '/CN=Norvel Test Root'" +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
      log);

  TestCertificates certs;
  // Unlike the identities, the root is kept as PEM text so a client can trust it directly.
  certs.root_pem = read(dir / "root.pem");
  certs.valid = signed_leaf(dir, "localhost", "localhost", local_names, 30, log);
  certs.wrong_name = signed_leaf(dir, "wrong-name.test", "wrong-name.test", "DNS:wrong-name.test", 30, log);
  // notBefore is now and notAfter a day earlier: expired from the start.
  certs.expired = signed_leaf(dir, "expired", "expired", local_names, -1, log);
  // The file name differs from the CN so this leaf does not overwrite the valid localhost files.
  certs.cn_only = signed_leaf(dir, "cn-only", "localhost", "", 30, log);

  fs::path key = dir / "self-signed.key", cert = dir / "self-signed.pem";
  // This leaf has the right names but is not signed by the root, so it does not chain to root_pem.
  run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + q(key) + " -out " + q(cert) +
          " -days 30 -subj /CN=localhost -addext subjectAltName=" + local_names,
      log);
  certs.self_signed = {cert.string(), key.string()};
  return certs;
}

}  // namespace norvel::testpool
