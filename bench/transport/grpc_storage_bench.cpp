// Fragment puts and gets over the gRPC storage streams on loopback with TLS, beside the same
// fragments over the QUIC storage protocol, in the same run and on the same data: 256 MiB
// each way by default (DRAV_BENCH_GRPC_BYTES changes it), 64 requests in flight. Both
// servers keep their fragments in real local stores on disk. The gRPC rows print their ratio
// to the QUIC rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "../support/outcome.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/grpc/builders.h"
#include "drav_transport/quic/storage_service/client.h"
#include "drav_transport/traits.h"
#include "grpc_remote.h"
#include "storage_peer.h"
#include "test_ca.h"

namespace {

namespace rt = drav_base::runtime;
namespace q = drav_transport::quic;
using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;

constexpr std::size_t kFragment = 262144;
constexpr std::size_t kInFlight = 64;

std::uint64_t total_bytes() {
  if (const char* v = std::getenv("DRAV_BENCH_GRPC_BYTES")) return std::strtoull(v, nullptr, 10);
  return 256ull << 20;
}

Context repository() {
  std::array<std::uint8_t, 16> a;
  a.fill(7);
  return Context(a);
}

struct World {
  drav_test::TempDir dir{"grpc-bench"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  quic_peer::IssuedCertificate leaf = ca.issue("server");
  std::vector<std::uint8_t> base = [] {
    std::vector<std::uint8_t> b(kFragment);
    std::mt19937_64 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  World() { setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca.certificate().c_str(), 1); }
};
World& world() {
  static World* w = new World();
  return *w;
}

// Fragment i: the shared random bytes with i in front, so every address differs.
Bytes payload(std::uint64_t i) {
  std::vector<std::uint8_t> b = world().base;
  std::memcpy(b.data(), &i, sizeof i);
  return Bytes(std::move(b));
}
Address address_of(const Bytes& b) { return Address(drav_base::Hash::hash_buffer(b.span()), repository()); }

double quic_put = 0, quic_get = 0;

// put(i) / get(i) for every fragment, kInFlight at a time; the number that failed.
template <class Put, class Get>
std::pair<double, double> run(std::uint64_t count, Put put, Get get, std::size_t& failed) {
  std::vector<Address> addresses(count);
  auto pass = [&](bool upload) {
    auto window = std::make_shared<rt::Semaphore>(kInFlight);
    std::vector<rt::JoinHandle<bool>> work;
    work.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
      work.push_back(rt::spawn([](std::shared_ptr<rt::Semaphore> w, bool up, std::uint64_t n, Address* slot, Put p,
                                  Get g) -> rt::Task<bool> {
        auto permit = co_await w->acquire(1);
        if (up) {
          Bytes b = payload(n);
          *slot = address_of(b);
          auto putting = p(*slot, std::move(b));
          co_return co_await std::move(putting);
        }
        auto getting = g(*slot);
        co_return co_await std::move(getting);
      }(window, upload, i, &addresses[i], put, get)));
    for (auto& h : work) failed += !rt::block_on(std::move(h));
  };
  const auto t0 = std::chrono::steady_clock::now();
  pass(true);
  const auto t1 = std::chrono::steady_clock::now();
  pass(false);
  const auto t2 = std::chrono::steady_clock::now();
  const double bytes = static_cast<double>(count * kFragment);
  return {bytes / std::chrono::duration<double>(t1 - t0).count() / 1e6,
          bytes / std::chrono::duration<double>(t2 - t1).count() / 1e6};
}

void BM_QuicStorage(benchmark::State& state) {
  const std::uint64_t count = total_bytes() / kFragment;
  drav_test::TempDir stores{"grpc-bench-quic-store"};
  quic_peer::StoragePeer::Options o;
  o.certificate = world().leaf.certificate;
  o.key = world().leaf.key;
  o.store_dir = stores.path();
  quic_peer::StoragePeer peer(o);
  q::storage_service::StorageClientOptions options;
  options.ca_file = world().ca.certificate();
  auto client = rt::block_on(q::storage_service::StorageClient::open(peer.url(), {}, "", "", {}, options)).value();
  const std::uint32_t session = rt::block_on(client->session_start(repository(), "bench")).value();
  std::size_t failed = 0;
  for (auto _ : state) {
    std::tie(quic_put, quic_get) = run(
        count,
        [client, session](Address a, Bytes b) -> rt::Task<bool> {
          auto r = co_await client->put(session, a, Fragment{0, static_cast<std::uint32_t>(b.size()), b.size()}, b);
          co_return static_cast<bool>(r);
        },
        [client, session](Address a) -> rt::Task<bool> {
          auto r = co_await client->get(session, a);
          co_return r && r.value().second.size() == kFragment;
        },
        failed);
  }
  rt::block_on(client->close());
  if (failed) state.SkipWithError("fragments failed");
  state.counters["put MB/s"] = quic_put;
  state.counters["get MB/s"] = quic_get;
}

void BM_GrpcStorageStreams(benchmark::State& state) {
  const std::uint64_t count = total_bytes() / kFragment;
  drav_test::TempDir stores{"grpc-bench-store"};
  grpc_peer::GrpcRemote::Options o;
  o.certificate = world().leaf.certificate;
  o.key = world().leaf.key;
  o.store_dir = stores.path();
  grpc_peer::GrpcRemote remote(o);
  const std::string url = "grpcs://localhost:" + std::to_string(remote.port());
  std::shared_ptr<drav_transport::traits::Storage> client =
      rt::block_on(drav_transport::grpc::storage({}, url, "", "", false)).value();
  const std::uint32_t session = rt::block_on(client->session_start(repository(), "bench")).value();
  std::size_t failed = 0;
  double put = 0, get = 0;
  for (auto _ : state) {
    std::tie(put, get) = run(
        count,
        [client, session](Address a, Bytes b) -> rt::Task<bool> {
          auto r = co_await client->put(session, a, Fragment{0, static_cast<std::uint32_t>(b.size()), b.size()}, b);
          co_return static_cast<bool>(r);
        },
        [client, session](Address a) -> rt::Task<bool> {
          auto r = co_await client->get(session, a);
          co_return r && r.value().second.size() == kFragment;
        },
        failed);
  }
  (void)rt::block_on(client->session_stop(session));
  if (failed) state.SkipWithError("fragments failed");
  state.counters["put MB/s"] = put;
  state.counters["get MB/s"] = get;
  if (quic_put > 0) state.counters["put/quic"] = put / quic_put;
  if (quic_get > 0) state.counters["get/quic"] = get / quic_get;
}

BENCHMARK(BM_QuicStorage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrpcStorageStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
