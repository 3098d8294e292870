#include "test_ca.h"

#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace quic_peer {

namespace {

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "privkey init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generating a key");
  return key;
}

std::string export_crt(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "exporting a certificate");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string export_key(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out),
        "exporting a key");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("writing " + path.string());
}

void set_common(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn, unsigned serial,
                std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point until) {
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char s[4] = {static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
                        static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  check(gnutls_x509_crt_set_serial(crt, s, sizeof s), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, std::chrono::system_clock::to_time_t(from)), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, std::chrono::system_clock::to_time_t(until)), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                      static_cast<unsigned>(cn.size())),
        "common name");
  check(gnutls_x509_crt_set_key(crt, key), "key");
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir, std::string name) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  gnutls_x509_privkey_t key = new_key();
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  auto now = std::chrono::system_clock::now();
  set_common(crt, key, name, 1, now - std::chrono::hours(24), now + std::chrono::hours(24 * 30));
  check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key usage");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "self-signing");
  ca_cert_ = dir_ / "authority.pem";
  write_file(ca_cert_, export_crt(crt));
  crt_ = crt;
  key_ = key;
}

TestCa::~TestCa() {
  gnutls_x509_crt_deinit(static_cast<gnutls_x509_crt_t>(crt_));
  gnutls_x509_privkey_deinit(static_cast<gnutls_x509_privkey_t>(key_));
}

IssuedCertificate TestCa::issue(const std::string& stem, const CertificateOptions& options) {
  gnutls_x509_privkey_t key = new_key();
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  std::string cn = options.dns_names.empty() ? stem : options.dns_names.front();
  set_common(crt, key, cn, serial_++, options.not_before, options.not_after);
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& dns : options.dns_names)
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns.data(), static_cast<unsigned>(dns.size()),
                                               GNUTLS_FSAN_APPEND),
          "dns name");
  for (const auto& ip : options.addresses) {
    unsigned char bin[16];
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), bin) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), bin) == 1) {
      len = 16;
    } else {
      continue;
    }
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bin, len, GNUTLS_FSAN_APPEND), "address");
  }
  check(gnutls_x509_crt_sign2(crt, static_cast<gnutls_x509_crt_t>(crt_), static_cast<gnutls_x509_privkey_t>(key_),
                              GNUTLS_DIG_SHA256, 0),
        "signing");
  IssuedCertificate out{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  write_file(out.certificate, export_crt(crt) + export_crt(static_cast<gnutls_x509_crt_t>(crt_)));
  write_file(out.key, export_key(key));
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

}  // namespace quic_peer
