#include "pool/tls_connector.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.hpp"

namespace norvel::pool {
namespace {

asio::ssl::context build_connector() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  NORVEL_INVARIANT(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) == 1, "TLS 1.2 unsupported");
  NORVEL_INVARIANT(SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) == 1, "TLS 1.3 unsupported");

  // A fresh store: the system's certificate store and files are never read.
  X509_STORE* store = X509_STORE_new();
  NORVEL_INVARIANT(store != nullptr, "cannot allocate the TLS root store");
  for (std::string_view pem : trust_anchor_pems()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    NORVEL_INVARIANT(cert != nullptr, "a compiled-in trust anchor does not parse");
    X509_STORE_add_cert(store, cert);  // a duplicate anchor is harmless
    X509_free(cert);
  }
  SSL_CTX_set_cert_store(native, store);  // the context owns the store now
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

asio::ssl::context& tls_connector() {
  // A function-local static is the once-only cell: concurrent first callers
  // wait for the one that builds it.
  static asio::ssl::context connector = build_connector();
  return connector;
}

}  // namespace norvel::pool
