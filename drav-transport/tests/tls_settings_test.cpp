// Certificates and keys read from PEM files, the TLS settings built from them, and the QUIC
// transport settings derived from a bandwidth and round-trip estimate.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <fstream>

#include "drav_test/temp_dir.h"
#include "drav_transport/quic/client.h"
#include "drav_transport/tls/certificates.h"
#include "test_ca.h"

namespace {

namespace q = drav_transport::quic;
namespace tls = drav_transport::tls;

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key in its algorithm's own PEM form (PKCS#1 for RSA, SEC1 for EC).
std::string native_key_pem(gnutls_pk_algorithm_t algo, unsigned bits) {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, algo, bits, 0);
  gnutls_datum_t out{};
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(key);
  return pem;
}

TEST(TlsFiles, CertificatesAndKeysAreReadInEveryFormTheyCome) {
  drav_test::TempDir dir{"tls-files"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  auto leaf = ca.issue("server");

  auto chain = tls::load_certs(leaf.certificate);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(chain.value().size(), 2u);  // leaf, then the authority

  const std::string cert_text = read(leaf.certificate);
  struct CertCase {
    const char* name;
    std::string text;
    std::size_t count;
    std::string error;
  };
  std::vector<CertCase> certs = {
      {"empty file", "", 0, ""},
      {"only a key", read(leaf.key), 0, ""},
      {"text around the items", "comment\n" + cert_text + "trailing\n", 2, ""},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n", 0,
       "invalid certificate: "},
      {"unterminated item", "-----BEGIN CERTIFICATE-----\nAAAA\n", 0, "invalid certificate: "},
  };
  for (const auto& c : certs) {
    SCOPED_TRACE(c.name);
    auto p = dir.path() / "certs.pem";
    write(p, c.text);
    auto r = tls::load_certs(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value().size(), c.count);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
  }
  auto missing = tls::load_certs(dir.path() / "nowhere.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to read certificate file: ", 0), 0u);

  struct KeyCase {
    const char* name;
    std::string text;
    std::string error;
  };
  std::vector<KeyCase> keys = {
      {"PKCS#8", read(leaf.key), ""},
      {"PKCS#1 RSA", native_key_pem(GNUTLS_PK_RSA, 2048), ""},
      {"SEC1 EC", native_key_pem(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)), ""},
      {"certificate first, key after", cert_text + read(leaf.key), ""},
      {"no key", cert_text, "no private keys found"},
      {"damaged key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "malformed private key: "},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    auto p = dir.path() / "key.pem";
    write(p, k.text);
    auto r = tls::load_private_key(p);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(k.error, 0), 0u) << r.error().message();
    }
  }
}

TEST(TlsSettings, TrustAndClientIdentityComeFromTheOptions) {
  drav_test::TempDir dir{"tls-settings"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  auto leaf = ca.issue("client");

  auto plain = q::client_crypto_config(q::STORAGE_ALPN, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain.value().alpn, "drav-storage/0.4");

  q::TlsOptions with_identity;
  with_identity.ca_file = ca.certificate();
  with_identity.client_cert = leaf.certificate;
  with_identity.client_key = leaf.key;
  EXPECT_TRUE(q::client_crypto_config(q::STORAGE_ALPN, with_identity));

  struct Case {
    const char* name;
    q::TlsOptions options;
    std::string error;
  };
  std::vector<Case> cases = {
      {"missing CA file", {dir.path() / "none.pem", {}, {}},
       "loading CA certificate from " + (dir.path() / "none.pem").string() + ": failed to read certificate file: "},
      {"missing client certificate", {{}, dir.path() / "none.pem", leaf.key},
       "loading client certificate from " + (dir.path() / "none.pem").string()},
      {"key file without key", {{}, leaf.certificate, leaf.certificate},
       "loading private key from " + leaf.certificate.string() + ": no private keys found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = q::client_crypto_config(q::STORAGE_ALPN, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
  // A key that does not belong to the certificate is refused.
  auto other = ca.issue("other");
  q::TlsOptions mismatched{{}, leaf.certificate, other.key};
  auto r = q::client_crypto_config(q::STORAGE_ALPN, mismatched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "building client auth certificate chain");
}

TEST(TransportSettings, WindowsFollowBandwidthAndRoundTrip) {
  auto s = q::transport_settings(q::Tuning{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value().connection_window, 13421700u);
  EXPECT_EQ(s.value().stream_window, 5033136u);
  EXPECT_EQ(s.value().max_bidi_streams, 8u);
  EXPECT_FALSE(s.value().cubic);
  EXPECT_EQ(s.value().idle_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(s.value().keep_alive, std::chrono::milliseconds(500));
  q::Tuning huge;
  huge.bandwidth = UINT64_MAX;
  huge.rtt_ms = 1000000;
  auto refused = q::transport_settings(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "client initialization failure");
}

}  // namespace
