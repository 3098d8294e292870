/*
 * Runs both ends of a QUIC storage connection inside the test process. A leaf certificate from a
 * freshly made authority goes to the peer, and open() gives clients that authority's file as
 * ca_file, so the handshake succeeds without touching the system's trust. Test content comes from
 * a seed: random_bytes() makes the bytes, and piece() hashes them into an address and a matching
 * fragment record. LogCapture stands apart from these and hooks the process-wide log callback.
 */
#pragma once
// A storage peer with a certificate authority of its own, and storage clients that trust it,
// with the time limits shortened so that failures show within a test's time.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/quic/storage_service/client.h"
#include "storage_peer.h"
#include "test_ca.h"

namespace quic_test {

namespace rt = drav_base::runtime;
namespace q = drav_transport::quic;
using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;
using drav_base::Hash;

inline q::storage_service::StorageClientOptions fast_options(const std::filesystem::path& ca) {
  q::storage_service::StorageClientOptions o;
  o.ca_file = ca;
  o.tuning.idle_timeout = std::chrono::milliseconds(3000);
  o.tuning.stall_timeout = std::chrono::milliseconds(800);
  o.reconnect_retry.delay_ms = 20;
  o.reconnect_retry.max_delay_ms = 200;
  return o;
}

// Collects the log lines of the test (all levels from Debug).
class LogCapture {
 public:
  // The callback holds this, so the object must stay where it is until the destructor removes the
  // callback. Lines can arrive from other threads than the test's, hence the lock.
  LogCapture() {
    drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
    drav_base::log::set_log_callback([this](std::uint32_t, const char* t, std::size_t tl, const char* m,
                                            std::size_t ml) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(t, tl) + ": " + std::string(m, ml));
    });
  }
  ~LogCapture() { drav_base::log::set_log_callback(nullptr); }
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  std::size_t count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct PeerFixture {
  // The order of these members matters: the authority writes below dir, leaf is issued by ca, and
  // the constructor body reads leaf.
  drav_test::TempDir dir{"quic-storage"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  quic_peer::IssuedCertificate leaf = ca.issue("server");
  std::unique_ptr<quic_peer::StoragePeer> peer;

  explicit PeerFixture(std::vector<std::string> alpn = {std::string(q::STORAGE_ALPN)},
                       std::optional<quic_peer::IssuedCertificate> cert = std::nullopt) {
    quic_peer::StoragePeer::Options o;
    o.certificate = cert ? cert->certificate : leaf.certificate;
    o.key = cert ? cert->key : leaf.key;
    o.alpn = std::move(alpn);
    peer = std::make_unique<quic_peer::StoragePeer>(o);
  }

  drav_transport::ProtocolResult<std::shared_ptr<q::storage_service::StorageClient>> open(
      std::optional<q::storage_service::StorageClientOptions> options = std::nullopt) {
    // Options passed in replace the fast ones as a whole, ca_file included, so a caller should
    // start from fast_options() and change what it needs.
    auto o = options.value_or(fast_options(ca.certificate()));
    return rt::block_on(q::storage_service::StorageClient::open(peer->url(), Context(), "", "", {}, o));
  }
};

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 g(seed);
  // Each draw fills eight bytes, lowest byte first. With n = 10 the second draw gives only two
  // bytes, as the inner bound stops at n.
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t x = g();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  return Bytes(std::move(v));
}

// A fragment of plain content: the address is the payload's hash.
struct Piece {
  Address address;
  Fragment fragment;
  Bytes payload;
};

// The same size and seed give the same address again. Flags are 0 and both sizes equal n, which
// has to fit in 32 bits.
inline Piece piece(std::size_t n, std::uint64_t seed) {
  Bytes payload = random_bytes(n, seed);
  return Piece{Address(Hash::hash_buffer(payload.span()), Context()),
               Fragment{0, static_cast<std::uint32_t>(n), static_cast<std::uint64_t>(n)}, payload};
}

}  // namespace quic_test
