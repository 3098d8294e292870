#pragma once
// Reading certificates and private keys from PEM files, for the trust and the client
// identity of TLS connections.
#include <filesystem>
#include <memory>
#include <vector>

#include <gnutls/x509.h>

#include "drav_transport/error.h"

namespace drav_transport::tls {

struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* c) const noexcept { gnutls_x509_crt_deinit(c); }
};
struct PrivateKeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const noexcept { gnutls_x509_privkey_deinit(k); }
};
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, PrivateKeyDeleter>;

// Every certificate item of the file, in file order (none is not an error). Fails with
// "failed to read certificate file: {}" or "invalid certificate: {}".
ProtocolResult<std::vector<Certificate>> load_certs(const std::filesystem::path& path);
// The first private key of the file (PKCS#1, PKCS#8 or SEC1). Fails with
// "malformed private key: {}" or "no private keys found".
ProtocolResult<PrivateKey> load_private_key(const std::filesystem::path& path);

}  // namespace drav_transport::tls
