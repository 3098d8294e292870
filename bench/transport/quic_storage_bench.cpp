// Fragments over the QUIC storage protocol on loopback beside the QUIC stack's own raw
// throughput on one stream without any protocol, on the same bytes: each round moves the same
// amount each way four times (raw upload, put, raw download, get), ours and raw alternating
// which goes first from one round to the next, and each ratio (ours / raw) is taken within its
// round, so that the machine's load of the moment weighs on both sides of it alike. Printed:
// min / median / max of every side in MB/s and of the ratios, the processor time the QUIC
// threads spent per MiB on the download rows (and its ratio), and the goal verdict for get.
// DRAV_BENCH_QUIC_BYTES sets the amount (256 MiB by default), DRAV_BENCH_QUIC_ROUNDS the
// rounds (7), DRAV_BENCH_QUIC_IN_FLIGHT the fragments in flight (64). Each round's peer keeps
// its stores in a temporary folder removed after the round; DRAV_BENCH_QUIC_STORE_DIR names
// the folder to make it in.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/outcome.h"
#include "../support/spread.h"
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
std::uint64_t fragment_count() {
  return std::max<std::uint64_t>(1, env_or("DRAV_BENCH_QUIC_BYTES", 256ull << 20) / kFragment);
}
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

// One transfer's rate, and the processor time the threads that drive the QUIC sockets (both
// ends) spent per MiB moved: a cost the machine's load changes far less than the rate. The
// runtime's worker threads are left out, as they spin while idle.
struct Measure {
  double mb_per_s = 0;
  double cpu_ms_per_mib = 0;
};

double quic_thread_cpu_seconds() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, 9, "drav-quic") != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come first; user and system time are fields 14 and 15.
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(quic_thread_cpu_seconds()) {}
  Measure done(std::uint64_t bytes) const {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    const double mib = static_cast<double>(bytes) / (1 << 20);
    return {static_cast<double>(bytes) / secs / 1e6, (quic_thread_cpu_seconds() - cpu_) * 1e3 / mib};
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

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

// One raw transfer on a new connection, measured from the opened stream to the last byte at
// the receiver; none when it failed.
std::optional<Measure> raw_transfer(bool upload) {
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
  Measure measured;
  if (ok) {
    auto stream = opened.value();
    Stopwatch started;
    if (upload) {
      ok = rt::block_on(send_all(stream, count));
      ok = rt::block_on(std::move(server)) && ok;  // drained: everything arrived
      joined = true;
      measured = started.done(count * kFragment);
    } else {
      auto run = [](std::shared_ptr<engine::Stream> s) -> rt::Task<std::optional<std::uint64_t>> {
        std::vector<Bytes> go{Bytes(std::vector<std::uint8_t>{1})};
        auto writing = s->write(std::move(go));
        if (!co_await std::move(writing)) co_return std::nullopt;
        co_return co_await drain(s, true);
      };
      auto got = rt::block_on(run(stream));
      measured = started.done(count * kFragment);
      ok = got && *got == count * kFragment;
    }
  }
  conn->close(0, "done");
  listener->close("done");
  if (!joined) ok = rt::block_on(std::move(server)) && ok;
  if (!ok) return std::nullopt;
  return measured;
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
  std::optional<Measure> put, get;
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
    Stopwatch t0;
    if (rt::block_on(transfer(client, session.value(), count, true)) == 0) out.put = t0.done(count * kFragment);
    between();
    if (out.put) {
      Stopwatch t1;
      if (rt::block_on(transfer(client, session.value(), count, false)) == 0) out.get = t1.done(count * kFragment);
    }
  }
  rt::block_on(client->close());
  return out;
}

// ---- figures -------------------------------------------------------------------------------

using bench_support::Stats;
using bench_support::stats_of;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}


// One printed quantity of every round: rates, costs, or ratios of either.
struct Series {
  const char* name;
  const char* unit;
  std::vector<double> values;
};

void BM_StorageBesideRawQuic(benchmark::State& state) {
  const unsigned rounds = static_cast<unsigned>(env_or("DRAV_BENCH_QUIC_ROUNDS", 7));
  payloads();
  Series raw_up{"raw upload", "MB/s", {}}, put{"put", "MB/s", {}},
      put_ratio{"put / raw upload", "(pair by pair)", {}}, raw_down{"raw download", "MB/s", {}},
      get{"get", "MB/s", {}}, get_ratio{"get / raw download", "(pair by pair)", {}},
      raw_down_cpu{"raw download", "CPU ms per MiB, QUIC threads", {}},
      get_cpu{"get", "CPU ms per MiB, QUIC threads", {}},
      get_cpu_ratio{"get / raw download", "CPU per byte, pair by pair", {}};
  bool failed = false;
  std::string failure;
  const std::string load_before = load_average();
  for (auto _ : state) {
    for (unsigned r = 0; r < rounds && !failed; ++r) {
      // Even rounds: raw first in both directions; odd rounds: ours first.
      const bool raw_first = r % 2 == 0;
      std::optional<Measure> up, down;
      ProtocolRound ours;
      try {
        if (raw_first) up = raw_transfer(true);
        ours = protocol_round([&] {
          if (!raw_first) up = raw_transfer(true);
          if (raw_first) down = raw_transfer(false);
        });
        if (!raw_first) down = raw_transfer(false);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!up || !down || !ours.put || !ours.get) {
        if (failure.empty()) failure = "a transfer failed";
        failed = true;
        break;
      }
      raw_up.values.push_back(up->mb_per_s);
      put.values.push_back(ours.put->mb_per_s);
      put_ratio.values.push_back(ours.put->mb_per_s / up->mb_per_s);
      raw_down.values.push_back(down->mb_per_s);
      get.values.push_back(ours.get->mb_per_s);
      get_ratio.values.push_back(ours.get->mb_per_s / down->mb_per_s);
      raw_down_cpu.values.push_back(down->cpu_ms_per_mib);
      get_cpu.values.push_back(ours.get->cpu_ms_per_mib);
      get_cpu_ratio.values.push_back(ours.get->cpu_ms_per_mib / down->cpu_ms_per_mib);
    }
  }
  if (failed) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const Stats g = stats_of(get_ratio.values);
  state.counters["get/raw"] = g.median;
  state.counters["put/raw"] = stats_of(put_ratio.values).median;
  state.counters["get MB/s"] = stats_of(get.values).median;
  state.counters["raw down MB/s"] = stats_of(raw_down.values).median;
  std::cout << std::flush;  // after the benchmark library's own lines
  std::printf("\nQUIC on loopback: %u rounds of %.0f MiB each way; load average %s before, %s after\n", rounds,
              static_cast<double>(total_bytes()) / (1 << 20), load_before.c_str(), load_average().c_str());
  std::printf("  %-22s %9s %9s %9s\n", "", "min", "median", "max");
  for (const Series* row : {&raw_up, &put, &put_ratio, &raw_down, &get, &get_ratio, &raw_down_cpu, &get_cpu,
                            &get_cpu_ratio}) {
    const Stats st = stats_of(row->values);
    std::printf("  %-22s %9.2f %9.2f %9.2f  %s\n", row->name, st.min, st.median, st.max, row->unit);
  }
  // Judged on the ratio as printed, so that a printed 0.70 never reads "missed".
  const bool met = std::round(g.median * 100) / 100 >= kGetGoal;
  std::printf("  get / raw download, median %.2f: goal >= %.2f %s\n\n", g.median, kGetGoal, met ? "met" : "missed");
  std::fflush(stdout);
}

BENCHMARK(BM_StorageBesideRawQuic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A benchmark that fails ends the program with a nonzero status.
int main(int argc, char** argv) { return bench_support::benchmark_main(argc, argv); }
