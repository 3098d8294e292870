/*
 * Wraps the engine's shared cores in the handles that callers hold. A client connect opens its own
 * UDP socket, gives it to a driver that serves that single connection, and waits for the handshake
 * result on a one-shot channel. A listener has one driver, whose socket carries all the
 * connections it accepts. Connection and Stream pass their calls on to a shared ConnCore. On both
 * paths the driver is filled in before start(), because its thread begins to use that state at
 * once.
 */
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "quic/engine/conn_core.h"

namespace drav_transport::quic::engine {

namespace rt = drav_base::runtime;

namespace {

// Larger socket buffers keep bursts on fast paths from being dropped; best effort (the
// system caps them).
void size_buffers(int fd) {
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Reads errno, so it has to run before any other call that may change it, such as the close() on
// the error paths.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes a connection whose handshake a cancelled connect no longer waits for.
struct AbandonGuard {
  // Reset once the handshake has succeeded, which disarms the guard. Until then an error return,
  // or the destruction of the suspended coroutine, closes the connection.
  std::shared_ptr<detail::ConnCore> core;
  ~AbandonGuard() {
    if (core) core->close_local(0, "connect abandoned");
  }
};

}  // namespace

TlsCredentials::TlsCredentials() { gnutls_certificate_allocate_credentials(&creds_); }
TlsCredentials::~TlsCredentials() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

// ---- Stream -------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}
Stream::~Stream() = default;

std::int64_t Stream::id() const noexcept { return core_->id; }

rt::Task<drav_base::Result<void, WriteFailure>> Stream::write(std::vector<Bytes> pieces) {
  return conn_->write(core_, std::move(pieces));
}

rt::Task<ReadOutcome> Stream::read(std::size_t at_least) { return conn_->read(core_, at_least); }

void Stream::finish() { conn_->finish(core_); }

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}

// Dropping the handle closes the connection even while Stream objects still share the core: they
// keep its memory alive, not the connection open.
Connection::~Connection() {
  if (core_ && !core_->closed()) core_->close_local(0, "dropped");
}

rt::Task<drav_base::Result<std::shared_ptr<Connection>, ConnectFailure>> Connection::connect(
    const sockaddr_storage& remote, socklen_t remote_len, ClientTls tls, TransportSettings settings) {
  using Failure = ConnectFailure;
  int fd = ::socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return drav_base::Err(Failure{Failure::Stage::Bind, errno_text("creating a UDP socket"), false});
  // Zeroed, so the port stays 0 and the system picks a free one.
  sockaddr_storage any{};
  socklen_t any_len;
  if (remote.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), any_len) != 0) {
    Failure f{Failure::Stage::Bind, errno_text("binding"), false};
    ::close(fd);
    co_return drav_base::Err(std::move(f));
  }
  // A connected socket learns at once that nothing listens at the address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remote_len) != 0) {
    Failure f{Failure::Stage::Start, errno_text("connecting the UDP socket"), false};
    ::close(fd);
    co_return drav_base::Err(std::move(f));
  }
  size_buffers(fd);
  // Asked for after connect(), when the system has replaced the wildcard with the address it will
  // send from; init_client gets that concrete address.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);

  // The driver owns the descriptor from here on and closes it at the latest in its destructor, so
  // the error returns below do not close it.
  auto driver = std::make_shared<detail::Driver>(fd, false, settings.max_udp_payload);
  auto core = std::make_shared<detail::ConnCore>(driver, false, settings);
  if (auto err = core->init_client(local, local_len, remote, remote_len, tls))
    co_return drav_base::Err(Failure{Failure::Stage::Start, *err, false});
  auto [tx, rx] = rt::oneshot<std::optional<ConnectFailure>>();
  core->handshake_done.emplace(std::move(tx));
  AbandonGuard guard{core};
  // Has to come before start(): a client driver's loop ends as soon as it finds no connections.
  driver->add_connection(core);
  if (!driver->start()) co_return drav_base::Err(Failure{Failure::Stage::Start, "the process is ending", false});
  // The outer optional is empty when the sender went away without a result. The inner one is empty
  // when the handshake succeeded and holds the failure otherwise.
  std::optional<std::optional<ConnectFailure>> outcome = co_await rx;
  if (!outcome) co_return drav_base::Err(Failure{Failure::Stage::Handshake, "the handshake ended", false});
  if (*outcome) co_return drav_base::Err(std::move(**outcome));
  guard.core.reset();
  co_return std::make_shared<Connection>(std::move(core));
}

drav_base::Result<std::shared_ptr<Stream>, std::string> Connection::open_bidi_stream() {
  std::string error;
  auto s = core_->open_stream(error);
  // A null stream is the sign of failure; the reason is then in error.
  if (!s) return drav_base::Err(std::move(error));
  return std::make_shared<Stream>(core_, std::move(s));
}

rt::Task<std::optional<std::shared_ptr<Stream>>> Connection::accept_stream() {
  auto s = co_await core_->accept_stream();
  if (!s) co_return std::nullopt;
  co_return std::make_shared<Stream>(core_, std::move(*s));
}

void Connection::close(std::uint64_t code, const std::string& reason) { core_->close_local(code, reason); }
rt::Task<void> Connection::wait_closed() { return core_->wait_closed(); }
bool Connection::is_closed() const { return core_->closed(); }
std::optional<std::string> Connection::close_reason() const { return core_->close_reason(); }
std::uint64_t Connection::stable_id() const noexcept { return core_->stable_id; }
std::string Connection::stats() const { return core_->stats(); }
std::string Connection::alpn() const { return core_->alpn(); }

// ---- Listener -----------------------------------------------------------------------------

Listener::Listener(std::shared_ptr<detail::Driver> driver) : driver_(std::move(driver)) {}

// Blocks through close() until the driver's loop has ended. After an earlier close() it does not
// wait again, since the stopped flag stays set.
Listener::~Listener() { close("listener closed"); }

// Binds the first resolved address that works. With port 0 the system chooses the port, and port()
// tells which.
drav_base::Result<std::shared_ptr<Listener>, std::string> Listener::bind(const std::string& host, std::uint16_t port,
                                                                         ServerTls tls, TransportSettings settings) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rv != 0)
    return drav_base::Err(std::string("resolving ") + host + ": " + gai_strerror(rv));
  int fd = -1;
  std::string error = "no address";
  // Only a bound socket leaves this loop with fd set. A failed bind puts it back to -1, so fd < 0
  // afterwards means that no address worked, and error holds the last bind failure if there was
  // one.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    error = errno_text("binding");
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return drav_base::Err(std::move(error));
  size_buffers(fd);
  auto driver = std::make_shared<detail::Driver>(fd, true, settings.max_udp_payload);
  // Both are set before start(), because the driver's thread reads them without a lock when the
  // first packet of a new connection arrives.
  driver->server_tls = std::move(tls);
  driver->server_settings = settings;
  if (!driver->start()) return drav_base::Err(std::string("the process is ending"));
  // Built only once the thread runs: the destructor waits for a flag that run() sets, and would
  // wait forever without it.
  return std::shared_ptr<Listener>(new Listener(std::move(driver)));
}

std::uint16_t Listener::port() const noexcept { return driver_->local_port(); }

rt::Task<std::optional<std::shared_ptr<Connection>>> Listener::accept() {
  auto c = co_await driver_->accept();
  if (!c) co_return std::nullopt;
  co_return std::make_shared<Connection>(std::move(*c));
}

// Returns after run() has finished, when the port is free again. It must not be called on the
// driver's own thread, which would then wait for itself.
void Listener::close(const std::string& reason) {
  driver_->close_all(reason);
  driver_->wait_stopped();
}

void Listener::set_frozen(bool frozen) {
  // Stored before the wake, so that a loop sleeping without a timeout sees the new value when it
  // gets up.
  driver_->frozen.store(frozen);
  driver_->wake();
}

}  // namespace drav_transport::quic::engine
