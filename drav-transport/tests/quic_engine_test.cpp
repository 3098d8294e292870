// The QUIC engine on loopback: streams carry bytes both ways unchanged, many at once; the
// handshake refuses what TLS must refuse; closing and losing a connection reach every stream.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <numeric>
#include <random>

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/runtime.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/quic/engine/engine.h"
#include "test_ca.h"

namespace {

namespace rt = drav_base::runtime;
namespace engine = drav_transport::quic::engine;
using drav_base::Bytes;

// The client side of every connection here offers this protocol, and `Echo` servers accept it
// unless a test passes another list, as the "other protocol" case does to force a mismatch.
constexpr const char* kAlpn = "engine-test/1";

// Port and address are converted to network byte order here, so callers pass the plain port
// number. `len` receives the size of the IPv4 structure, not of the larger storage returned.
sockaddr_storage loopback(std::uint16_t port, socklen_t& len) {
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = sizeof(sockaddr_in);
  return a;
}

// GnuTLS reports failure as a negative number, hence the check against 0. The expectation only
// records a failure, and the credentials are returned either way.
std::shared_ptr<engine::TlsCredentials> server_credentials(const quic_peer::IssuedCertificate& leaf) {
  auto creds = std::make_shared<engine::TlsCredentials>();
  int rv = gnutls_certificate_set_x509_key_file(creds->get(), leaf.certificate.c_str(), leaf.key.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  EXPECT_GE(rv, 0) << gnutls_strerror(rv);
  return creds;
}

std::shared_ptr<engine::TlsCredentials> trusting(const std::filesystem::path& ca) {
  auto creds = std::make_shared<engine::TlsCredentials>();
  int rv = gnutls_certificate_set_x509_trust_file(creds->get(), ca.c_str(), GNUTLS_X509_FMT_PEM);
  // On success this call returns how many certificates it loaded, so 0 means that nothing is
  // trusted; the bound is therefore 1, not 0 as for the key file.
  EXPECT_GE(rv, 1) << gnutls_strerror(rv);
  return creds;
}

// Echoes every stream of every connection back, chunk by chunk.
rt::Task<void> echo_stream(std::shared_ptr<engine::Stream> s) {
  for (;;) {
    engine::ReadOutcome r = co_await s->read();
    if (!r.chunk) {
      // The echo finishes its own side only after a clean end from the peer. That answering finish
      // is what lets the read loop in `round_trip` stop with `Finished`; after any other end the
      // coroutine just leaves.
      if (r.end == engine::StreamEnd::Finished) s->finish();
      co_return;
    }
    std::vector<Bytes> out{r.chunk->data};
    auto writing = s->write(std::move(out));
    auto w = co_await std::move(writing);
    if (!w) co_return;
  }
}

rt::Task<void> echo_connection(std::shared_ptr<engine::Connection> c) {
  rt::JoinSet<void> streams;
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) break;
    streams.spawn(echo_stream(std::move(*s)));
  }
  // Once no more streams can be accepted, the echoes still running are waited for, so `streams`
  // outlives every task spawned into it.
  for (;;) {
    auto next = co_await streams.join_next();
    if (!next) break;
  }
}

rt::Task<void> echo_server(std::shared_ptr<engine::Listener> listener) {
  rt::JoinSet<void> conns;
  for (;;) {
    auto c = co_await listener->accept();
    if (!c) break;
    conns.spawn(echo_connection(std::move(*c)));
  }
}

// Member order matters: `ca` is built from the path of `dir`, so `dir` must come first, and it is
// destroyed after everything that follows it.
struct Echo {
  drav_test::TempDir dir{"quic-engine"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  std::shared_ptr<engine::Listener> listener;
  rt::JoinHandle<void> server;

  explicit Echo(const quic_peer::CertificateOptions& options = {}, std::vector<std::string> alpn = {kAlpn}) {
    auto leaf = ca.issue("server", options);
    // Port 0 lets the system pick a free port, so tests don't collide; `connect` asks the listener
    // which one it got.
    auto bound = engine::Listener::bind("127.0.0.1", 0, engine::ServerTls{server_credentials(leaf), std::move(alpn)},
                                        engine::TransportSettings{});
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    listener = bound.value();
    server = rt::spawn(echo_server(listener));
  }
  // The accept loop in `echo_server` ends only when `accept` yields nothing, so the listener is
  // closed here, before the members are destroyed.
  ~Echo() { listener->close("test over"); }

  // Null credentials mean trusting this fixture's own authority. `name` is only what the server's
  // certificate is checked against; the packets go to loopback whatever it says. `settings` apply
  // to the client alone, since the server was bound with the defaults. The calling thread blocks
  // until the handshake succeeds or fails.
  drav_base::Result<std::shared_ptr<engine::Connection>, engine::ConnectFailure> connect(
      std::shared_ptr<engine::TlsCredentials> creds = nullptr, std::string name = "localhost",
      engine::TransportSettings settings = {}) {
    socklen_t len;
    auto addr = loopback(listener->port(), len);
    engine::ClientTls tls{creds ? creds : trusting(ca.certificate()), kAlpn, std::move(name)};
    return rt::block_on(engine::Connection::connect(addr, len, tls, settings));
  }
};

// The same seed gives the same bytes on each run. Callers use a different seed per stream, so data
// delivered to the wrong stream shows up as a mismatch.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return Bytes(std::move(v));
}

// Writes `data` in pieces and reads it all back, asking for `at_least` bytes a read; checks
// offsets run without gaps.
rt::Task<bool> round_trip(std::shared_ptr<engine::Stream> s, Bytes data, std::size_t piece, std::size_t at_least = 1) {
  std::vector<std::uint8_t> back;
  // The last piece may be short: 1000 bytes in pieces of 7 make 142 full writes, 994 bytes, and
  // one of 6. Everything is written before the first read, so a write that waited for the echo to
  // be drained would never let this coroutine reach its reads.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    std::vector<Bytes> out{data.slice(at, std::min(piece, data.size() - at))};
    auto writing = s->write(std::move(out));
    auto w = co_await std::move(writing);
    if (!w) co_return false;
  }
  // Without this the echo would keep waiting for more data and never finish its side, and the loop
  // below would not end.
  s->finish();
  for (;;) {
    engine::ReadOutcome r = co_await s->read(at_least);
    if (!r.chunk) {
      if (r.end != engine::StreamEnd::Finished) co_return false;
      break;
    }
    // The offset must equal the number of bytes collected so far: after two chunks of 1200 the
    // next has to start at 2400. A gap, a repeat or a reordering fails here, before the contents
    // are compared.
    if (r.chunk->offset != back.size()) co_return false;
    back.insert(back.end(), r.chunk->data.data(), r.chunk->data.data() + r.chunk->data.size());
  }
  co_return Bytes(std::move(back)) == data;
}

TEST(QuicEngine, StreamsCarryBytesUnchangedBothWaysManyAtOnce) {
  Echo echo;
  auto conn = echo.connect();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn.value()->alpn(), kAlpn);
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // The pairs cover a single byte, uneven remainders (123457 in 4096s is 30 full pieces and one of
  // 577), a piece larger than the data (200000 in one write) and 3 MiB in 48 writes.
  const Case cases[] = {{1, 1}, {1000, 7}, {70000, 1200}, {3 << 20, 65536}, {200000, 262144}, {5000, 5000}, {123457, 4096}, {1 << 20, 1 << 20}};
  // The coroutine reaches its captures through the closure, so `run` is a named local that lives
  // until `block_on` returns.
  auto run = [&]() -> rt::Task<std::vector<bool>> {
    rt::JoinSet<bool> set;
    std::vector<rt::JoinHandle<bool>> handles;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto s = conn.value()->open_bidi_stream();
      // An empty result makes the size check after `block_on` fail, so a stream that could not be
      // opened is not mistaken for success.
      if (!s) co_return std::vector<bool>{};
      handles.push_back(rt::spawn(round_trip(s.value(), pattern(cases[i].size, static_cast<std::uint32_t>(i)),
                                             cases[i].piece)));
    }
    std::vector<bool> ok;
    // All streams are already running by now. Awaiting the handles in order only keeps each result
    // at the index of its case.
    for (auto& h : handles) ok.push_back(co_await h);
    co_return ok;
  };
  std::vector<bool> ok = rt::block_on(run());
  ASSERT_EQ(ok.size(), std::size(cases));
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "case " << i << " size " << cases[i].size;
}

// A reader may ask to wait for more than the peer will send or than the windows let it send:
// the stream's end releases it, and the windows bound the wait, so nothing hangs.
TEST(QuicEngine, AReaderWaitingForManyBytesGetsThemWithoutHanging) {
  Echo echo;
  engine::TransportSettings tight;
  // The stream window is 262144 bytes, so the 300000-byte case asks for 37856 more than fits at
  // once. The four streams also share the 512 KiB connection window.
  tight.stream_window = 256u << 10;
  tight.connection_window = 512u << 10;
  auto conn = echo.connect(nullptr, "localhost", tight);
  ASSERT_TRUE(conn) << conn.error().message;
  struct Case {
    std::size_t size;
    std::size_t piece;
    std::size_t at_least;
  };
  const Case cases[] = {
      {1000, 1000, 1u << 20},            // more than ever comes: the end releases the reader
      {300000, 4096, 300000},            // the whole stream at once, beyond the stream window
      {3u << 20, 65536, SIZE_MAX},       // beyond both windows, many times over
      {70000, 1200, 16},                 // small steps
  };
  auto run = [&]() -> rt::Task<std::vector<bool>> {
    std::vector<rt::JoinHandle<bool>> handles;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto s = conn.value()->open_bidi_stream();
      if (!s) co_return std::vector<bool>{};
      // `round_trip` doesn't check that a read returned `at_least` bytes; a shorter chunk is
      // accepted as long as the stream arrives whole and in order.
      handles.push_back(rt::spawn(round_trip(s.value(), pattern(cases[i].size, static_cast<std::uint32_t>(i + 40)),
                                             cases[i].piece, cases[i].at_least)));
    }
    std::vector<bool> ok;
    for (auto& h : handles) ok.push_back(co_await h);
    co_return ok;
  };
  std::vector<bool> ok = rt::block_on(run());
  ASSERT_EQ(ok.size(), std::size(cases));
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "case " << i << " size " << cases[i].size;
}

TEST(QuicEngine, RefusesServersTlsMustRefuse) {
  drav_test::TempDir other_dir{"quic-engine-other"};
  // This authority has its own directory and never signs the server's certificate, so a client
  // trusting only it has no path to the leaf.
  quic_peer::TestCa stranger{other_dir.path() / "ca", "some other authority"};
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    quic_peer::CertificateOptions options;
    bool use_stranger;
    std::vector<std::string> server_alpn;
    std::string host;
    std::string expect;
  };
  // Each case departs from a working setup in one respect, so the refusal can be put down to it.
  // The expired certificate, for example, ran from 48 to 24 hours ago but still carries the right
  // names.
  std::vector<Case> cases = {
      {"untrusted authority", {}, true, {kAlpn}, "localhost", "certificate verification failed"},
      {"expired", {{"localhost"}, {"127.0.0.1"}, now - std::chrono::hours(48), now - std::chrono::hours(24)}, false,
       {kAlpn}, "localhost", "certificate verification failed"},
      {"not yet valid", {{"localhost"}, {"127.0.0.1"}, now + std::chrono::hours(24), now + std::chrono::hours(48)},
       false, {kAlpn}, "localhost", "certificate verification failed"},
      {"other host name", {{"elsewhere.example"}, {}}, false, {kAlpn}, "localhost", "certificate verification failed"},
      {"other protocol", {}, false, {"other/9"}, "localhost", "application protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Certificate and protocol list are fixed when the server is bound, so each case needs its own
    // `Echo`.
    Echo echo(c.options, c.server_alpn);
    auto creds = c.use_stranger ? trusting(stranger.certificate()) : nullptr;
    auto conn = echo.connect(creds, c.host);
    ASSERT_FALSE(conn);
    // This flag tells a TLS refusal from a plain failure to connect, for which
    // `ConnectingToNothingFailsFast` expects it to be false.
    EXPECT_TRUE(conn.error().crypto);
    EXPECT_NE(conn.error().message.find(c.expect), std::string::npos) << conn.error().message;
  }
}

TEST(QuicEngine, AcceptsTheServerByAddress) {
  Echo echo;
  // The certificate comes from the default options, which must therefore cover the address as well
  // as "localhost", the name the other tests use.
  auto conn = echo.connect(nullptr, "127.0.0.1");
  ASSERT_TRUE(conn) << conn.error().message;
}

TEST(QuicEngine, ConnectingToNothingFailsFast) {
  socklen_t len;
  // A port nobody listens on: bind one and close it again.
  auto bound = engine::Listener::bind("127.0.0.1", 0, engine::ServerTls{std::make_shared<engine::TlsCredentials>(), {}},
                                      engine::TransportSettings{});
  ASSERT_TRUE(bound);
  // The port is read while the listener is still open, then reused as a destination after the
  // close.
  std::uint16_t port = bound.value()->port();
  bound.value()->close("gone");
  auto addr = loopback(port, len);
  auto started = std::chrono::steady_clock::now();
  // Empty credentials are enough, as no server answers and no certificate is ever checked.
  engine::ClientTls tls{std::make_shared<engine::TlsCredentials>(), kAlpn, "localhost"};
  auto conn = rt::block_on(engine::Connection::connect(addr, len, tls, engine::TransportSettings{}));
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().crypto);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(QuicEngine, ClosingEndsEveryStreamOnBothSides) {
  Echo echo;
  auto conn = echo.connect();
  ASSERT_TRUE(conn) << conn.error().message;
  auto s = conn.value()->open_bidi_stream();
  ASSERT_TRUE(s);
  // The stream is passed as an argument, not captured: the parameter is kept in the coroutine
  // frame, whereas this temporary closure is gone at the end of the statement, while the read may
  // still be pending.
  auto reader = rt::spawn([](std::shared_ptr<engine::Stream> st) -> rt::Task<engine::ReadOutcome> {
    co_return co_await st->read();
  }(s.value()));
  // Nothing was written on the stream, so the echo has nothing to send back and the pending read
  // can end only through this close. The result is the same whether or not the reader has started
  // yet.
  conn.value()->close(0, "terminate");
  engine::ReadOutcome r = rt::block_on(std::move(reader));
  EXPECT_FALSE(r.chunk);
  EXPECT_EQ(r.end, engine::StreamEnd::ConnectionLost);
  std::vector<Bytes> out{Bytes(std::vector<std::uint8_t>{1, 2, 3})};
  auto w = rt::block_on(s.value()->write(std::move(out)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), engine::WriteFailure::ConnectionLost);
  // A missing reason becomes an empty string, in which the search finds nothing, so it fails the
  // check too.
  EXPECT_NE(conn.value()->close_reason().value_or("").find("terminate"), std::string::npos);
}

TEST(QuicEngine, AServerThatGoesAwayIsNoticedByTheClient) {
  Echo echo;
  engine::TransportSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(1500);
  auto conn = echo.connect(nullptr, "localhost", settings);
  ASSERT_TRUE(conn) << conn.error().message;
  // The listener is frozen, not closed, and the client must find out through its own 1.5 second
  // idle timeout, which the "idle" in the close reason confirms. The 10 second bound leaves slack
  // for a slow machine.
  echo.listener->set_frozen(true);
  auto started = std::chrono::steady_clock::now();
  rt::block_on(conn.value()->wait_closed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(conn.value()->close_reason().value_or("").find("idle"), std::string::npos);
  // Only non-fatal expectations stand between freezing and this line, so a failed one still gets
  // here, and the listener is unfrozen before the destructor of `Echo` closes it.
  echo.listener->set_frozen(false);
}

}  // namespace
