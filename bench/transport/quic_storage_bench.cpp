// Fragments over the QUIC storage protocol on loopback, beside the QUIC stack's own raw
// throughput on one stream without any protocol, in the same run: 1 GiB each way by default
// (DRAV_BENCH_QUIC_BYTES changes it). The protocol rows print their ratio to the raw rows.
// The peer keeps its stores in a temporary folder; DRAV_BENCH_QUIC_STORE_DIR puts them elsewhere.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../support/outcome.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/quic/client.h"
#include "drav_transport/quic/storage_service/client.h"
#include "storage_peer.h"
#include "test_ca.h"

namespace {

namespace rt = drav_base::runtime;
namespace q = drav_transport::quic;
namespace engine = q::engine;
using drav_base::Bytes;

constexpr std::size_t kFragment = 262144;

std::uint64_t total_bytes() {
  if (const char* v = std::getenv("DRAV_BENCH_QUIC_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

struct World {
  drav_test::TempDir dir{"quic-bench"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  quic_peer::IssuedCertificate leaf = ca.issue("server");
  engine::TransportSettings client_settings = q::transport_settings(q::Tuning{}).value();
};

World& world() {
  static World w;
  return w;
}

double raw_up = 0, raw_down = 0;

std::shared_ptr<engine::TlsCredentials> trust() {
  auto creds = std::make_shared<engine::TlsCredentials>();
  gnutls_certificate_set_x509_trust_file(creds->get(), world().ca.certificate().c_str(), GNUTLS_X509_FMT_PEM);
  return creds;
}

// One stream, no protocol: the server drains what arrives, or sends `send` bytes.
rt::Task<void> raw_server(std::shared_ptr<engine::Listener> listener, std::uint64_t send) {
  auto c = co_await listener->accept();
  if (!c) co_return;
  auto s = co_await (*c)->accept_stream();
  if (!s) co_return;
  if (send == 0) {
    for (;;) {
      auto r = co_await (*s)->read();
      if (!r.chunk) break;
    }
  } else {
    auto r = co_await (*s)->read();  // the client's go
    Bytes block(std::vector<std::uint8_t>(1 << 20, 0x5A));
    for (std::uint64_t at = 0; at < send; at += block.size()) {
      std::vector<Bytes> out{block};
      auto writing = (*s)->write(std::move(out));
      auto w = co_await std::move(writing);
      if (!w) break;
    }
    (*s)->finish();
    co_await (*c)->wait_closed();
  }
}

double raw_transfer(bool upload) {
  const std::uint64_t n = total_bytes();
  auto creds = std::make_shared<engine::TlsCredentials>();
  gnutls_certificate_set_x509_key_file(creds->get(), world().leaf.certificate.c_str(), world().leaf.key.c_str(),
                                       GNUTLS_X509_FMT_PEM);
  auto listener = engine::Listener::bind("127.0.0.1", 0, engine::ServerTls{creds, {"raw/1"}},
                                         quic_peer::StoragePeer::default_settings())
                      .value();
  auto server = rt::spawn(raw_server(listener, upload ? 0 : n));
  sockaddr_storage addr{};
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(listener->port());
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto conn = rt::block_on(engine::Connection::connect(addr, sizeof(sockaddr_in),
                                                      engine::ClientTls{trust(), "raw/1", "localhost"},
                                                      world().client_settings))
                  .value();
  auto stream = conn->open_bidi_stream().value();
  auto started = std::chrono::steady_clock::now();
  auto run = [](std::shared_ptr<engine::Stream> s, std::uint64_t n, bool upload) -> rt::Task<void> {
    if (upload) {
      Bytes block(std::vector<std::uint8_t>(1 << 20, 0xA5));
      for (std::uint64_t at = 0; at < n; at += block.size()) {
        std::vector<Bytes> out{block};
        auto writing = s->write(std::move(out));
        co_await std::move(writing);
      }
      s->finish();
      co_return;
    }
    std::vector<Bytes> go{Bytes(std::vector<std::uint8_t>{1})};
    auto writing = s->write(std::move(go));
    co_await std::move(writing);
    for (;;) {
      auto r = co_await s->read();
      if (!r.chunk) break;
    }
  };
  rt::block_on(run(stream, n, upload));
  if (upload) {
    rt::block_on(std::move(server));  // drained: everything arrived
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  conn->close(0, "done");
  if (!upload) rt::block_on(std::move(server));
  listener->close("done");
  return static_cast<double>(n) / secs / 1e6;
}

void BM_RawQuicOneStream_Upload(benchmark::State& state) {
  for (auto _ : state) raw_up = raw_transfer(true);
  state.counters["MB/s"] = raw_up;
}

void BM_RawQuicOneStream_Download(benchmark::State& state) {
  for (auto _ : state) raw_down = raw_transfer(false);
  state.counters["MB/s"] = raw_down;
}

drav_base::Address address_of(std::uint64_t i) { return drav_base::Address(drav_base::Hash::from_u64(i + 1), {}); }

// Payloads are made once and used again round the set, so that filling buffers does not
// count as transfer time; each starts with its number in the set.
constexpr std::uint64_t kDistinct = 64;
const std::vector<Bytes>& payloads() {
  static const std::vector<Bytes> set = [] {
    std::vector<Bytes> out;
    for (std::uint64_t i = 0; i < kDistinct; ++i) {
      std::vector<std::uint8_t> v(kFragment, static_cast<std::uint8_t>(i * 7 + 1));
      std::memcpy(v.data(), &i, sizeof i);
      out.emplace_back(std::move(v));
    }
    return out;
  }();
  return set;
}

Bytes payload_of(std::uint64_t i) { return payloads()[i % kDistinct]; }

rt::Task<bool> put_one(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session, std::uint64_t i,
                       std::shared_ptr<rt::Semaphore> window) {
  auto permit = co_await window->acquire();
  auto putting = c->put(session, address_of(i), drav_base::Fragment{0, kFragment, kFragment}, payload_of(i));
  auto r = co_await std::move(putting);
  co_return r.ok();
}

rt::Task<bool> get_one(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session, std::uint64_t i,
                       std::shared_ptr<rt::Semaphore> window) {
  auto permit = co_await window->acquire();
  auto getting = c->get(session, address_of(i));
  auto r = co_await std::move(getting);
  if (!r || r.value().second.size() != kFragment) co_return false;
  std::uint64_t tag;
  std::memcpy(&tag, r.value().second.data(), sizeof tag);
  co_return tag == i % kDistinct;
}

rt::Task<std::size_t> transfer(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session,
                               std::uint64_t count, bool upload) {
  std::size_t in_flight = 64;
  if (const char* v = std::getenv("DRAV_BENCH_QUIC_IN_FLIGHT")) in_flight = std::strtoull(v, nullptr, 10);
  auto window = std::make_shared<rt::Semaphore>(in_flight);
  std::vector<rt::JoinHandle<bool>> work;
  work.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    work.push_back(rt::spawn(upload ? put_one(c, session, i, window) : get_one(c, session, i, window)));
  std::size_t failed = 0;
  for (auto& h : work) failed += !(co_await h);
  co_return failed;
}

void BM_StorageProtocol(benchmark::State& state) {
  const std::uint64_t count = total_bytes() / kFragment;
  quic_peer::StoragePeer::Options o;
  o.certificate = world().leaf.certificate;
  o.key = world().leaf.key;
  // On disk, as a server keeps them: a store held in memory pays a page fault for every
  // page it grows by, which would be the peer's cost and not the protocol's.
  drav_test::TempDir stores{"quic-bench-store"};
  o.store_dir = stores.path();
  if (const char* dir = std::getenv("DRAV_BENCH_QUIC_STORE_DIR")) o.store_dir = dir;
  quic_peer::StoragePeer peer(o);
  q::storage_service::StorageClientOptions options;
  options.ca_file = world().ca.certificate();
  auto client = rt::block_on(q::storage_service::StorageClient::open(peer.url(), {}, "", "", {}, options)).value();
  std::uint32_t session = rt::block_on(client->session_start({}, "bench")).value();
  payloads();
  double up = 0, down = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    failed += rt::block_on(transfer(client, session, count, true));
    auto t1 = std::chrono::steady_clock::now();
    failed += rt::block_on(transfer(client, session, count, false));
    auto t2 = std::chrono::steady_clock::now();
    up = static_cast<double>(count * kFragment) / std::chrono::duration<double>(t1 - t0).count() / 1e6;
    down = static_cast<double>(count * kFragment) / std::chrono::duration<double>(t2 - t1).count() / 1e6;
  }
  rt::block_on(client->close());
  if (failed) state.SkipWithError("fragments failed");
  state.counters["put MB/s"] = up;
  state.counters["get MB/s"] = down;
  if (raw_up > 0) state.counters["put/raw"] = up / raw_up;
  if (raw_down > 0) state.counters["get/raw"] = down / raw_down;
}

BENCHMARK(BM_RawQuicOneStream_Upload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawQuicOneStream_Download)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageProtocol)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
