/*
 * Loads certificates and a private key for TLS from PEM files. Both loaders take the same path:
 * the file is read whole, split into labelled blocks, and blocks whose label fits are handed to
 * GnuTLS one at a time. The certificate loader collects every matching block in file order, while
 * the key loader settles on the first. A failure to read, split or parse comes back as an internal
 * protocol error that carries the cause's text.
 */
#include "drav_transport/tls/certificates.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace drav_transport::tls {

namespace {

struct PemItem {
  std::string label;
  std::string text;  // the whole block, markers included
};

// The PEM blocks of a text, in order; a BEGIN without its END is malformed.
drav_base::Result<std::vector<PemItem>, std::string> pem_items(const std::string& text) {
  std::vector<PemItem> items;
  std::size_t at = 0;
  for (;;) {
    std::size_t begin = text.find("-----BEGIN ", at);
    if (begin == std::string::npos) break;
    // The 11 skips the length of "-----BEGIN ", so "-----BEGIN CERTIFICATE-----" yields the label
    // "CERTIFICATE".
    std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string::npos) return drav_base::Err(std::string("unterminated PEM header"));
    std::string label = text.substr(begin + 11, label_end - begin - 11);
    std::string end_marker = "-----END " + label + "-----";
    std::size_t end = text.find(end_marker, label_end);
    if (end == std::string::npos) return drav_base::Err("section end \"" + end_marker + "\" missing");
    end += end_marker.size();
    items.push_back(PemItem{label, text.substr(begin, end - begin)});
    // The search resumes after the END marker, so text between blocks is passed over.
    at = end;
  }
  return items;
}

drav_base::Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return drav_base::Err(std::string(std::strerror(errno)) + " (" + path.string() + ")");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return drav_base::Err(std::string(std::strerror(errno)) + " (" + path.string() + ")");
  return ss.str();
}

// Borrows the string's bytes without copying them: the string must outlive the datum and stay
// unmodified meanwhile. The cast only satisfies the C struct's non-const field.
gnutls_datum_t datum(const std::string& s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                        static_cast<unsigned>(s.size())};
}

}  // namespace

ProtocolResult<std::vector<Certificate>> load_certs(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return drav_base::Err(ProtocolError::internal("failed to read certificate file: " + text.error()));
  auto items = pem_items(text.value());
  if (!items) return drav_base::Err(ProtocolError::internal("invalid certificate: " + items.error()));
  std::vector<Certificate> out;
  for (const auto& item : items.value()) {
    // Blocks with other labels are skipped, so a file without certificates gives an empty vector,
    // not an error.
    if (item.label != "CERTIFICATE") continue;
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    // Wrapped before the import, so the wrapper already holds the handle when a failed import
    // returns early.
    Certificate owned(crt);
    gnutls_datum_t d = datum(item.text);
    if (int rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM); rv < 0)
      return drav_base::Err(ProtocolError::internal(std::string("invalid certificate: ") + gnutls_strerror(rv)));
    out.push_back(std::move(owned));
  }
  return out;
}

ProtocolResult<PrivateKey> load_private_key(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return drav_base::Err(ProtocolError::internal("malformed private key: " + text.error()));
  auto items = pem_items(text.value());
  if (!items) return drav_base::Err(ProtocolError::internal("malformed private key: " + items.error()));
  for (const auto& item : items.value()) {
    if (item.label != "RSA PRIVATE KEY" && item.label != "PRIVATE KEY" && item.label != "EC PRIVATE KEY") continue;
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    PrivateKey owned(key);
    gnutls_datum_t d = datum(item.text);
    // No password is supplied. The first block with a key label decides the outcome: if it fails
    // to import, later ones are not tried.
    if (int rv = gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN); rv < 0)
      return drav_base::Err(ProtocolError::internal(std::string("malformed private key: ") + gnutls_strerror(rv)));
    return owned;
  }
  return drav_base::Err(ProtocolError::internal("no private keys found"));
}

}  // namespace drav_transport::tls
