#pragma once
// A certificate authority made at test time: an ECDSA P-256 root and the certificates it
// issues, written as PEM files into a folder of the test's own.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quic_peer {

struct IssuedCertificate {
  std::filesystem::path certificate;  // PEM: the leaf, then the authority
  std::filesystem::path key;          // PEM, PKCS#8
};

struct CertificateOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(24);
};

class TestCa {
 public:
  // Makes the authority's key and certificate under `dir` (created if missing).
  explicit TestCa(std::filesystem::path dir, std::string name = "drav test authority");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& certificate() const { return ca_cert_; }
  // A server certificate signed by this authority, written as <stem>.pem and <stem>.key.
  IssuedCertificate issue(const std::string& stem, const CertificateOptions& options = {});

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_cert_;
  void* crt_ = nullptr;
  void* key_ = nullptr;
  unsigned serial_ = 2;
};

}  // namespace quic_peer
