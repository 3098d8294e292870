// Fragments over the QUIC storage protocol on loopback beside the QUIC stack's own raw
// throughput on one stream without any protocol, on the same bytes: each round moves the same
// amount each way four times (raw upload, put, raw download, get), ours and raw alternating
// which goes first from one round to the next, and each ratio (ours / raw) is taken within its
// round, so that the machine's load of the moment weighs on both sides of it alike. Printed:
// min / median / max of every side in MB/s and of the ratios, and the goal verdict for get.
// DRAV_BENCH_QUIC_BYTES sets the amount (256 MiB by default), DRAV_BENCH_QUIC_ROUNDS the
// rounds (7), DRAV_BENCH_QUIC_IN_FLIGHT the fragments in flight (64). Each round's peer keeps
// its stores in a temporary folder removed after the round; DRAV_BENCH_QUIC_STORE_DIR names
// the folder to make it in.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
constexpr double kGetGoal = 0.70;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  if (const char* v = std::getenv(name)) {
    const std::uint64_t n = std::strtoull(v, nullptr, 10);
    if (n > 0) return n;
  }
  return fallback;
}

// Whole fragments: both sides move exactly the same bytes.
std::uint64_t fragment_count() { return std::max<std::uint64_t>(1, env_or("DRAV_BENCH_QUIC_BYTES", 256ull << 20) / kFragment); }
std::uint64_t total_bytes() { return fragment_count() * kFragment; }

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

// Payloads are made once and used again round the set, so that filling buffers does not
// count as transfer time; each starts with its number in the set. The raw rows send the same.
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

std::shared_ptr<engine::TlsCredentials> trust() {
  auto creds = std::make_shared<engine::TlsCredentials>();
  gnutls_certificate_set_x509_trust_file(creds->get(), world().ca.certificate().c_str(), GNUTLS_X509_FMT_PEM);
  return creds;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The sending side of downloads, for the raw rows and the peer alike. The peer's own default
// congestion control (CUBIC) keeps its window below 2.89 times the delivery rate times the
// smallest round trip it saw, and loopback's round trips are a few microseconds: after a
// connection's first exchanges were small (the puts' replies, here) the window stays near its
// initial size for good, and the download measures that trap instead of the transfer. BBR
// follows the path on both rows.
engine::TransportSettings server_settings() {
  engine::TransportSettings s = quic_peer::StoragePeer::default_settings();
  s.cubic = false;
  return s;
}

// ---- raw QUIC: one stream, no protocol -----------------------------------------------------

// Sends the fragments' bytes one after the other and finishes the stream.
rt::Task<bool> send_all(std::shared_ptr<engine::Stream> s, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::vector<Bytes> out{payload_of(i)};
    auto writing = s->write(std::move(out));
    if (!co_await std::move(writing)) co_return false;
  }
  s->finish();
  co_return true;
}

// Whether `data`, found at stream offset `at`, holds the bytes send_all sent there.
bool sent_bytes_at(std::uint64_t at, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t i = (at + done) / kFragment;
    const std::size_t within = static_cast<std::size_t>((at + done) % kFragment);
    const std::size_t n = std::min(data.size() - done, kFragment - within);
    if (std::memcmp(data.data() + done, payload_of(i).data() + within, n) != 0) return false;
    done += n;
  }
  return true;
}

// Reads to the end of the stream; the number of bytes read, none when it ended otherwise or
// (when `check`) brought other bytes than were sent: the download rows check what they read
// as get does.
rt::Task<std::optional<std::uint64_t>> drain(std::shared_ptr<engine::Stream> s, bool check) {
  std::uint64_t n = 0;
  for (;;) {
    auto r = co_await s->read();
    if (!r.chunk) {
      if (r.end != engine::StreamEnd::Finished) co_return std::nullopt;
      co_return n;
    }
    if (check && (r.chunk->offset != n || !sent_bytes_at(n, r.chunk->data))) co_return std::nullopt;
    n += r.chunk->data.size();
  }
}

// The server drains what arrives (upload), or sends `count` fragments once the client's go
// arrived (download).
rt::Task<bool> raw_server(std::shared_ptr<engine::Listener> listener, bool upload, std::uint64_t count) {
  auto c = co_await listener->accept();
  if (!c) co_return false;
  auto s = co_await (*c)->accept_stream();
  if (!s) co_return false;
  if (upload) {
    auto got = co_await drain(*s, false);
    co_return got && *got == count * kFragment;
  }
  auto go = co_await (*s)->read();
  if (!go.chunk) co_return false;
  bool sent = co_await send_all(*s, count);
  co_await (*c)->wait_closed();
  co_return sent;
}

// MB/s of one raw transfer on a new connection, timed from the opened stream to the last
// byte at the receiver; none when it failed.
std::optional<double> raw_transfer(bool upload) {
  const std::uint64_t count = fragment_count();
  auto creds = std::make_shared<engine::TlsCredentials>();
  gnutls_certificate_set_x509_key_file(creds->get(), world().leaf.certificate.c_str(), world().leaf.key.c_str(),
                                       GNUTLS_X509_FMT_PEM);
  auto bound = engine::Listener::bind("127.0.0.1", 0, engine::ServerTls{creds, {"raw/1"}},
                                      server_settings());
  if (!bound) return std::nullopt;
  auto listener = bound.value();
  auto server = rt::spawn(raw_server(listener, upload, count));
  sockaddr_storage addr{};
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(listener->port());
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connected = rt::block_on(engine::Connection::connect(
      addr, sizeof(sockaddr_in), engine::ClientTls{trust(), "raw/1", "localhost"}, world().client_settings));
  if (!connected) {
    listener->close("done");
    rt::block_on(std::move(server));
    return std::nullopt;
  }
  auto conn = connected.value();
  auto opened = conn->open_bidi_stream();
  bool ok = opened.ok();
  bool joined = false;
  double secs = 0;
  if (ok) {
    auto stream = opened.value();
    auto started = std::chrono::steady_clock::now();
    if (upload) {
      ok = rt::block_on(send_all(stream, count));
      ok = rt::block_on(std::move(server)) && ok;  // drained: everything arrived
      joined = true;
      secs = seconds_since(started);
    } else {
      auto run = [](std::shared_ptr<engine::Stream> s) -> rt::Task<std::optional<std::uint64_t>> {
        std::vector<Bytes> go{Bytes(std::vector<std::uint8_t>{1})};
        auto writing = s->write(std::move(go));
        if (!co_await std::move(writing)) co_return std::nullopt;
        co_return co_await drain(s, true);
      };
      auto got = rt::block_on(run(stream));
      secs = seconds_since(started);
      ok = got && *got == count * kFragment;
    }
  }
  conn->close(0, "done");
  listener->close("done");
  if (!joined) ok = rt::block_on(std::move(server)) && ok;
  if (!ok) return std::nullopt;
  return static_cast<double>(count * kFragment) / secs / 1e6;
}

// ---- the storage protocol ------------------------------------------------------------------

drav_base::Address address_of(std::uint64_t i) { return drav_base::Address(drav_base::Hash::from_u64(i + 1), {}); }

rt::Task<bool> put_one(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session, std::uint64_t i,
                       std::shared_ptr<rt::Semaphore> window) {
  auto permit = co_await window->acquire();
  auto putting = c->put(session, address_of(i), drav_base::Fragment{0, kFragment, kFragment}, payload_of(i));
  auto r = co_await std::move(putting);
  co_return r.ok();
}

// The whole payload is checked: a get that hands back the wrong bytes is no transfer.
rt::Task<bool> get_one(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session, std::uint64_t i,
                       std::shared_ptr<rt::Semaphore> window) {
  auto permit = co_await window->acquire();
  auto getting = c->get(session, address_of(i));
  auto r = co_await std::move(getting);
  if (!r) co_return false;
  const Bytes& got = r.value().second;
  const Bytes& want = payload_of(i);
  co_return got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0;
}

rt::Task<std::size_t> transfer(std::shared_ptr<q::storage_service::StorageClient> c, std::uint32_t session,
                               std::uint64_t count, bool upload) {
  auto window = std::make_shared<rt::Semaphore>(env_or("DRAV_BENCH_QUIC_IN_FLIGHT", 64));
  std::vector<rt::JoinHandle<bool>> work;
  work.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    work.push_back(rt::spawn(upload ? put_one(c, session, i, window) : get_one(c, session, i, window)));
  std::size_t failed = 0;
  for (auto& h : work) failed += !(co_await h);
  co_return failed;
}

// A new peer on new stores and a new client for each round, as the raw rows have a new
// connection each. The order of put and get cannot change: get reads what put stored.
struct ProtocolRound {
  std::optional<double> put, get;
};

// The stores of one round: a new temporary folder, or one made inside the folder
// DRAV_BENCH_QUIC_STORE_DIR names; removed with the round.
class RoundStores {
 public:
  RoundStores() {
    if (const char* dir = std::getenv("DRAV_BENCH_QUIC_STORE_DIR")) {
      std::string pattern = (std::filesystem::path(dir) / "quic-bench-store").string() + "-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder in " + std::string(dir));
      made_ = pattern;
    } else {
      temp_.emplace("quic-bench-store");
    }
  }
  ~RoundStores() {
    std::error_code ignored;
    if (!made_.empty()) std::filesystem::remove_all(made_, ignored);
  }
  RoundStores(const RoundStores&) = delete;
  RoundStores& operator=(const RoundStores&) = delete;
  const std::filesystem::path& path() const { return temp_ ? temp_->path() : made_; }

 private:
  std::optional<drav_test::TempDir> temp_;
  std::filesystem::path made_;
};

ProtocolRound protocol_round(const std::function<void()>& between) {
  const std::uint64_t count = fragment_count();
  ProtocolRound out;
  // On disk, as a server keeps them: a store held in memory pays a page fault for every
  // page it grows by, which would be the peer's cost and not the protocol's.
  RoundStores stores;
  quic_peer::StoragePeer::Options o;
  o.certificate = world().leaf.certificate;
  o.key = world().leaf.key;
  o.store_dir = stores.path();
  o.settings = server_settings();
  quic_peer::StoragePeer peer(o);
  q::storage_service::StorageClientOptions options;
  options.ca_file = world().ca.certificate();
  auto opened = rt::block_on(q::storage_service::StorageClient::open(peer.url(), {}, "", "", {}, options));
  if (!opened) return out;
  auto client = opened.value();
  auto session = rt::block_on(client->session_start({}, "bench"));
  if (session) {
    auto t0 = std::chrono::steady_clock::now();
    if (rt::block_on(transfer(client, session.value(), count, true)) == 0)
      out.put = static_cast<double>(count * kFragment) / seconds_since(t0) / 1e6;
    between();
    if (out.put) {
      auto t1 = std::chrono::steady_clock::now();
      if (rt::block_on(transfer(client, session.value(), count, false)) == 0)
        out.get = static_cast<double>(count * kFragment) / seconds_since(t1) / 1e6;
    }
  }
  rt::block_on(client->close());
  return out;
}

// ---- figures -------------------------------------------------------------------------------

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_row(const char* name, const std::vector<double>& v, const char* unit) {
  const Stats s = stats_of(v);
  std::printf("  %-22s %9.2f %9.2f %9.2f  %s\n", name, s.min, s.median, s.max, unit);
}

void BM_StorageBesideRawQuic(benchmark::State& state) {
  const unsigned rounds = static_cast<unsigned>(env_or("DRAV_BENCH_QUIC_ROUNDS", 7));
  payloads();
  std::vector<double> raw_up, raw_down, put, get, put_ratio, get_ratio;
  bool failed = false;
  const std::string load_before = load_average();
  for (auto _ : state) {
    for (unsigned r = 0; r < rounds && !failed; ++r) {
      // Even rounds: raw first in both directions; odd rounds: ours first.
      const bool raw_first = r % 2 == 0;
      std::optional<double> up, down;
      if (raw_first) up = raw_transfer(true);
      ProtocolRound ours = protocol_round([&] {
        if (!raw_first) up = raw_transfer(true);
        if (raw_first) down = raw_transfer(false);
      });
      if (!raw_first) down = raw_transfer(false);
      if (!up || !down || !ours.put || !ours.get) {
        failed = true;
        break;
      }
      raw_up.push_back(*up);
      raw_down.push_back(*down);
      put.push_back(*ours.put);
      get.push_back(*ours.get);
      put_ratio.push_back(*ours.put / *up);
      get_ratio.push_back(*ours.get / *down);
    }
  }
  if (failed) {
    state.SkipWithError("a transfer failed");
    return;
  }
  const Stats g = stats_of(get_ratio);
  state.counters["get/raw"] = g.median;
  state.counters["put/raw"] = stats_of(put_ratio).median;
  state.counters["get MB/s"] = stats_of(get).median;
  state.counters["raw down MB/s"] = stats_of(raw_down).median;
  std::cout << std::flush;  // after the benchmark library's own lines
  std::printf("\nQUIC on loopback: %u rounds of %.0f MiB each way; load average %s before, %s after\n", rounds,
              static_cast<double>(total_bytes()) / (1 << 20), load_before.c_str(), load_average().c_str());
  std::printf("  %-22s %9s %9s %9s\n", "", "min", "median", "max");
  print_row("raw upload", raw_up, "MB/s");
  print_row("put", put, "MB/s");
  print_row("put / raw upload", put_ratio, "(pair by pair)");
  print_row("raw download", raw_down, "MB/s");
  print_row("get", get, "MB/s");
  print_row("get / raw download", get_ratio, "(pair by pair)");
  // Judged on the ratio as printed, so that a printed 0.70 never reads "missed".
  const bool met = std::round(g.median * 100) / 100 >= kGetGoal;
  std::printf("  get / raw download, median %.2f: goal >= %.2f %s\n\n", g.median, kGetGoal, met ? "met" : "missed");
  std::fflush(stdout);
}

BENCHMARK(BM_StorageBesideRawQuic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
