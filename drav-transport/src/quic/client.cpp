/*
 * Runs the client side of a QUIC connection: it resolves and connects, spreads commands over
 * several bidirectional streams, matches replies by command id, and replaces the connection when
 * it is lost. A command enters at send_with_reconnect, goes through send_on, which registers a
 * waiter before writing, and ends when the stream's reader delivers the reply. The state lock
 * guards the engine connection and its parallel lists of send streams and readers. The generation
 * counter orders reconnects: it rises by one with each successful one, and 0 means the client has
 * given up. A detached watch closes a connection whose stream has stopped answering, which leads
 * its commands into the same reconnect path.
 */
#include "drav_transport/quic/client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/quic/response_reader.h"
#include "drav_transport/tls/certificates.h"
#include "drav_transport/url.h"

namespace drav_transport {
// Sets the connection's failed flag alone (connection.cpp).
void set_connection_failed_flag(Connection& connection) noexcept;
}  // namespace drav_transport

namespace drav_transport::quic {

namespace {

constexpr const char* kTarget = "drav_transport::quic::client";
// The largest value a QUIC variable-length integer can carry, 2^62 - 1. transport_settings refuses
// windows above it.
constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

using drav_error_set::internal;

// Gives seconds with two decimals, so 1534 ms becomes "1.53". Even the largest 64-bit input needs
// 20 characters and fits the buffer.
std::string fmt_seconds(std::uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(ms) / 1000.0);
  return buf;
}

// IPv6 addresses are put in brackets so that the port's colon stays distinct, as in "[::1]:443". A
// family other than AF_INET6 is read as IPv4, so callers must pass one of the two.
std::string address_text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* in = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  port = ntohs(in->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// The outcome of a lookup. A failed lookup leaves addresses empty and sets error, so callers test
// addresses.
struct Resolved {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
  std::string error;
};

// Blocks in getaddrinfo, so connect runs it on a blocking thread. Asking for datagram sockets
// alone avoids getting the same address once per socket type, and AI_NUMERICSERV skips the
// service-name lookup because the port is already a number.
Resolved resolve(const std::string& host, std::uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rv != 0) {
    out.error = std::string("failed to lookup address information: ") + gai_strerror(rv);
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Each address is copied into storage large enough for both families, because the list it
    // comes from is freed before returning.
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
    out.addresses.emplace_back(s, static_cast<socklen_t>(ai->ai_addrlen));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// ---- TLS and transport settings -------------------------------------------------------------

ProtocolResult<ClientCryptoConfig> client_crypto_config(std::string_view alpn, const TlsOptions& tls) {
  // The credentials start from the system trust store, and a CA file adds to that store without
  // replacing it. A system store that yields nothing therefore fails the call even when a CA file
  // is given.
  auto creds = std::make_shared<engine::TlsCredentials>();
  // Certificates the store refuses are skipped; an empty store is an error.
  if (gnutls_certificate_set_x509_system_trust(creds->get()) <= 0)
    return drav_base::Err(ProtocolError::internal("failed to load native certificates"));
  std::vector<tls::Certificate> ca_certs;
  if (tls.ca_file) {
    auto certs = internal<ProtocolError>(tls::load_certs(*tls.ca_file),
                                         "loading CA certificate from " + tls.ca_file->string());
    if (!certs) return drav_base::Err(std::move(certs).error());
    ca_certs = std::move(certs).value();
    // A CA file that parses to no certificates is not an error: the system store is then used
    // alone.
    if (!ca_certs.empty()) {
      std::vector<gnutls_x509_crt_t> raw;
      for (auto& c : ca_certs) raw.push_back(c.get());
      // GnuTLS returns the number of certificates it accepted, or a negative code, so only values
      // below zero count as failure.
      if (int rv = gnutls_certificate_set_x509_trust(creds->get(), raw.data(), static_cast<int>(raw.size())); rv < 0)
        return drav_base::Err(ProtocolError::internal_with_context(
            TextError{gnutls_strerror(rv)}, "loading CA certificate from " + tls.ca_file->string()));
    }
  }
  if (tls.client_cert) {
    auto chain = internal<ProtocolError>(tls::load_certs(*tls.client_cert),
                                         "loading client certificate from " + tls.client_cert->string());
    if (!chain) return drav_base::Err(std::move(chain).error());
    // The client's own certificates must come first, since the first one has to match the private
    // key. Those from the CA file are appended behind them, so the server can be sent the rest of
    // the chain.
    std::vector<tls::Certificate> full = std::move(chain).value();
    if (tls.ca_file) {
      auto more = internal<ProtocolError>(tls::load_certs(*tls.ca_file),
                                          "loading certificate chain from " + tls.ca_file->string());
      if (!more) return drav_base::Err(std::move(more).error());
      for (auto& c : more.value()) full.push_back(std::move(c));
    }
    std::filesystem::path key_path = tls.client_key.value_or(std::filesystem::path());
    auto key = internal<ProtocolError>(tls::load_private_key(key_path), "loading private key from " + key_path.string());
    if (!key) return drav_base::Err(std::move(key).error());
    std::vector<gnutls_x509_crt_t> raw;
    for (auto& c : full) raw.push_back(c.get());
    if (gnutls_certificate_set_x509_key(creds->get(), raw.data(), static_cast<int>(raw.size()), key.value().get()) < 0)
      return drav_base::Err(ProtocolError::internal("building client auth certificate chain"));
  }
  return ClientCryptoConfig{std::move(creds), std::string(alpn)};
}

// Derives the flow-control windows from bandwidth times round-trip time, with the stream window at
// three eighths of the connection window. With bandwidth 1,000,000,000 and rtt_ms 100, the
// connection window is 1,000,000 * 100 = 100,000,000 and the stream window is 12,500,000 * 3 =
// 37,500,000.
ProtocolResult<engine::TransportSettings> transport_settings(const Tuning& tuning) {
  // Computed wide, so that no estimate wraps around.
  unsigned __int128 w = static_cast<unsigned __int128>(tuning.bandwidth / 1000) * tuning.rtt_ms;
  unsigned __int128 stream_w = (w / 8) * 3;
  // std::to_string has no 128-bit overload, so the digits are built from the lowest up. The
  // do-while makes zero print as "0" and not as an empty string.
  auto text = [](unsigned __int128 v) {
    std::string out;
    do {
      out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v);
    return out;
  };
  if (w > kVarIntMax) {
    DRAV_LOG_WARN(kTarget, "recv_window " + text(w) + " exceeds VarInt max");
    return drav_base::Err(ProtocolError::internal("client initialization failure"));
  }
  if (stream_w > kVarIntMax) {
    DRAV_LOG_WARN(kTarget, "stream_recv_window " + text(stream_w) + " exceeds VarInt max");
    return drav_base::Err(ProtocolError::internal("client initialization failure"));
  }
  engine::TransportSettings s;
  s.idle_timeout = tuning.idle_timeout;
  s.keep_alive = tuning.keep_alive;
  s.max_bidi_streams = MAX_STREAMS;
  s.connection_window = static_cast<std::uint64_t>(w);
  s.stream_window = static_cast<std::uint64_t>(stream_w);
  s.cubic = tuning.cubic;
  return s;
}

// Tries the resolved addresses one after another and returns the first connection that succeeds.
// When all fail, the error carries only the last address's message, while the earlier ones appear
// in the debug log. The arguments are taken by value because the coroutine outlives the call
// expression that starts it.
rt::Task<ProtocolResult<std::shared_ptr<engine::Connection>>> connect(std::string url_text, std::uint16_t default_port,
                                                                       std::optional<std::string> server_name,
                                                                       TlsOptions tls, std::string alpn, Tuning tuning) {
  auto parsed = Url::parse(url_text);
  if (!parsed)
    co_return drav_base::Err(
        ProtocolError::internal_with_context(std::move(parsed).error(), "remote " + url_text + " is invalid"));
  const Url& url = parsed.value();
  std::string host = url.host_unbracketed();
  std::uint16_t port = url.port().value_or(default_port);
  if (host.empty())
    co_return drav_base::Err(
        ProtocolError::internal_with_context(TextError{"no host"}, "remote " + url_text + " is invalid"));
  // The lambda copies host and port, so the blocking thread holds no reference into this frame.
  auto lookup = rt::spawn_blocking([host, port] { return resolve(host, port); });
  Resolved resolved = co_await lookup;
  if (resolved.addresses.empty())
    co_return drav_base::Err(
        ProtocolError::internal_with_context(TextError{resolved.error}, "remote " + url_text + " is invalid"));

  // Credentials and settings are built once, before the first attempt, so a bad certificate or
  // window fails the call without touching the network.
  auto crypto = client_crypto_config(alpn, tls);
  if (!crypto) co_return drav_base::Err(std::move(crypto).error());
  auto settings = transport_settings(tuning);
  if (!settings) co_return drav_base::Err(std::move(settings).error());
  const engine::TransportSettings& s = settings.value();
  DRAV_LOG_DEBUG(kTarget, "QUIC transport config: idle timeout " + std::to_string(s.idle_timeout.count()) +
                              "ms, keep-alive " + std::to_string(s.keep_alive.count()) +
                              "ms, bidirectional streams " + std::to_string(s.max_bidi_streams) +
                              ", unidirectional streams 0, receive window " + std::to_string(s.connection_window) +
                              ", stream receive window " + std::to_string(s.stream_window) +
                              ", congestion " + (s.cubic ? "cubic" : "bbr"));

  std::string last_failure;
  for (auto& [addr, len] : resolved.addresses) {
    std::string at = address_text(addr);
    DRAV_LOG_DEBUG(kTarget, "QUIC connecting to " + host + " at " + at);
    // server_name, when given, replaces the host as the name used for TLS. This allows connecting
    // to one name or address while expecting another in the certificate.
    engine::ClientTls client_tls{crypto.value().credentials, crypto.value().alpn, server_name.value_or(host)};
    auto attempt = engine::Connection::connect(addr, len, client_tls, s);
    auto conn = co_await std::move(attempt);
    if (conn) {
      DRAV_LOG_DEBUG(kTarget, "Success QUIC connecting to " + at);
      co_return std::move(conn).value();
    }
    const engine::ConnectFailure& f = conn.error();
    last_failure = f.message;
    // The stage only selects the log text: after each kind of failure the loop goes on to the next
    // address.
    switch (f.stage) {
      case engine::ConnectFailure::Stage::Bind:
        DRAV_LOG_DEBUG(kTarget, std::string("QUIC failed binding socket to ") +
                                    (addr.ss_family == AF_INET6 ? "[::]:0" : "0.0.0.0:0") + " for " + at + ": " +
                                    f.message);
        break;
      case engine::ConnectFailure::Stage::Start:
        DRAV_LOG_DEBUG(kTarget, "Failed QUIC connect to " + at + ": " + f.message);
        break;
      case engine::ConnectFailure::Stage::Handshake:
        DRAV_LOG_DEBUG(kTarget, "Failed QUIC connecting to " + at + ": " + f.message);
        break;
    }
  }
  DRAV_LOG_DEBUG(kTarget, "QUIC connect failed " + url_text);
  co_return drav_base::Err(ProtocolError::internal_with_context(TextError{last_failure}, "connect: " + url_text));
}

// ---- the connection object --------------------------------------------------------------

std::shared_ptr<QuicConnection> QuicConnection::with_v4(std::shared_ptr<engine::Connection> connection,
                                                        std::uint64_t max_message_size, bool v4) {
  return std::make_shared<QuicConnection>(std::move(connection), max_message_size, v4);
}

// Starts with a connection but no streams, so create_initial_stream has to run before a command
// can be sent. The receive stamp is shared through a pointer because every reader started by
// open_stream updates or reads it apart from this object.
QuicConnection::QuicConnection(std::shared_ptr<engine::Connection> connection, std::uint64_t max_size, bool v4_form)
    : created(std::chrono::steady_clock::now()),
      last_recv_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      stream_commands(std::make_shared<std::array<std::atomic<std::uint64_t>, MAX_STREAMS>>()),
      state(ConnectionState{{}, {}, std::move(connection)}),
      max_message_size(max_size),
      v4(v4_form) {}

// Milliseconds since this object was created, on a steady clock that wall-clock changes do not
// affect. The base stays the same across reconnects, so stamps from before and after one can be
// compared.
std::uint64_t QuicConnection::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created).count());
}

// Opens the first stream of a connection without moving last_stream_index. reconnect sets that
// index itself, after authorization has succeeded.
rt::Task<drav_base::Result<void, QuicClientError>> QuicConnection::create_initial_stream() {
  auto r = co_await open_stream(true);
  if (!r) co_return drav_base::Err(r.error());
  co_return drav_base::Result<void, QuicClientError>{};
}

rt::Task<drav_base::Result<std::uint32_t, QuicClientError>> QuicConnection::add_stream() {
  return open_stream(false);
}

// Opens a stream and starts its reader under the write lock. send_streams and readers must stay
// equal in length and order, because send_on uses one index for both. A failed open adds to
// neither list.
rt::Task<drav_base::Result<std::uint32_t, QuicClientError>> QuicConnection::open_stream(bool initial) {
  auto guard = co_await state.write();
  auto n = static_cast<std::uint32_t>(guard->send_streams.size());
  // At the cap, growth returns the last index, 7 when there are eight streams, without opening
  // anything. send_on relies on this, as its growth test still passes now and then once all
  // streams exist.
  if (!initial && n >= MAX_STREAMS) co_return n - 1;
  auto opened = guard->connection->open_bidi_stream();
  if (!opened) {
    if (!initial && n == 0) DRAV_LOG_DEBUG(kTarget, "Unable to open base stream: " + opened.error());
    co_return drav_base::Err(QuicClientError::of(QuicClientError::Kind::StreamOpen));
  }
  auto stream = std::move(opened).value();
  guard->send_streams.push_back(std::make_shared<SendStream>(stream));
  guard->readers.push_back(ResponseReader::start(n, stream, max_message_size, last_recv_ms, created, v4));
  if (!initial) last_stream_index.store(n, std::memory_order_relaxed);
  co_return n;
}

namespace {

rt::Task<Reply> send_on(std::shared_ptr<QuicConnection> conn, std::uint8_t cmd, std::uint32_t session_id,
                        std::vector<Bytes> pieces, bool priority) {
  // Stream growth: one more stream per command until there are eight.
  std::uint32_t c = conn->stream_add_counter.fetch_add(1, std::memory_order_relaxed);
  // Example with the index at 1 and commands sent one at a time: counter 0 adds nothing, counter 1
  // opens stream 1, counter 2 opens stream 2, and so on until counter 7 opens stream 7. An index
  // of 0 wraps to the largest value when 1 is subtracted, so no stream is added then.
  std::uint32_t lsi = conn->last_stream_index.load(std::memory_order_relaxed);
  if ((c % MAX_STREAMS) > lsi - 1u) {
    auto added = co_await conn->add_stream();
    if (!added) co_return drav_base::Err(added.error());
  }
  conn->last_send_ms.store(conn->now_ms(), std::memory_order_relaxed);

  // Slot 0 of pieces is reserved for the header written below, so the payload size counts from
  // slot 1. Anything a caller puts in slot 0 is overwritten.
  std::size_t size = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) size += pieces[i].size();

  std::shared_ptr<SendStream> send;
  std::shared_ptr<PendingCommands> pending;
  std::uint32_t id = 0;
  std::optional<rt::OneshotReceiver<Reply>> reply;
  {
    // The read lock is held from choosing the stream until the waiter is registered. reconnect
    // needs the write lock to swap the streams, so the reader, the id and the send stream all
    // belong to the same connection.
    auto guard = co_await conn->state.read();
    const std::size_t n = guard->readers.size();
    if (n == 0) {
      DRAV_LOG_DEBUG(kTarget, "No quic stream available when sending command");
      co_return drav_base::Err(QuicClientError::of(QuicClientError::Kind::StreamOpen));
    }
    // Checked before a stream is chosen, so a refused message leaves nothing waiting.
    if (size > conn->max_message_size) {
      DRAV_LOG_DEBUG(kTarget, "Client '" + std::to_string(cmd) + "' message too big - message size '" +
                                  std::to_string(size) + "' exceeds " + std::to_string(conn->max_message_size));
      co_return drav_base::Err(QuicClientError::of(QuicClientError::Kind::ClientMessageTooBig));
    }
    std::size_t index = 0;
    // A priority command takes the stream with the lowest command count. The strict comparison
    // means the lowest index wins a tie.
    if (priority) {
      std::uint64_t best = UINT64_MAX;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = (*conn->stream_commands)[i].load(std::memory_order_relaxed);
        if (v < best) {
          best = v;
          index = i;
        }
      }
    } else {
      std::uint32_t r = conn->round_robin.fetch_add(1, std::memory_order_relaxed);
      // With three or more streams, ordinary commands rotate over index 2 and up, leaving 0 and 1
      // to priority commands. With eight streams, r = 0 gives 2, r = 5 gives 7 and r = 6 gives 2
      // again. With one or two streams everything ordinary goes to stream 0.
      index = n < 3 ? 0 : ((r % (n - 2)) + 2) % n;
    }
    (*conn->stream_commands)[index].fetch_add(1, std::memory_order_relaxed);
    const ReaderEntry& reader = guard->readers[index];
    id = reader.next_command_id->fetch_add(1, std::memory_order_relaxed);
    // Id 0 is never valid on the wire: a counter that wraps skips it.
    if (id == 0) id = reader.next_command_id->fetch_add(1, std::memory_order_relaxed);
    auto [tx, rx] = rt::oneshot<Reply>();
    reply.emplace(std::move(rx));
    pending = reader.pending;
    {
      std::lock_guard lock(pending->mu);
      // The closed flag is tested under the same lock as the insert, so no waiter is added to a
      // table already seen as closed.
      if (pending->closed) co_return drav_base::Err(QuicClientError::of(QuicClientError::Kind::Terminated));
      // After the id counter wraps, an old entry may still hold this id, and emplace would leave
      // it in place. Erasing first makes sure the new waiter is the one registered. This happens
      // before the write, so even a very fast reply finds its waiter.
      pending->entries.erase(id);
      pending->entries.emplace(id, PendingCommands::Entry{std::move(tx), conn->now_ms()});
    }
    // The copied shared_ptr keeps the send stream alive once the state lock is released, even if a
    // reconnect clears the list meanwhile.
    send = guard->send_streams[index];
  }

  CommandHeader header{cmd, false, static_cast<std::uint32_t>(size) & SIZE_OR_STATUS_MASK, id, session_id, conn->v4};
  std::vector<std::uint8_t> head(header.size());
  header.encode(head.data());
  // A command without payload arrives with no pieces at all and still needs a slot for its header.
  if (pieces.empty()) pieces.emplace_back();
  pieces[0] = Bytes(std::move(head));

  {
    // The permit keeps one command's header and payload together on the stream. It is given back
    // before the reply is awaited, so other commands can be written to this stream in the
    // meantime.
    auto permit = co_await send->lock.acquire();
    auto writing = send->stream->write(std::move(pieces));
    auto written = co_await std::move(writing);
    if (!written) {
      // The two failures lead to different paths in send_with_reconnect: Terminated starts a
      // reconnect, while WriteChunks is returned to the caller unless the generation has changed.
      if (written.error() == engine::WriteFailure::ConnectionLost)
        co_return drav_base::Err(QuicClientError::of(QuicClientError::Kind::Terminated));
      auto e = QuicClientError::of(QuicClientError::Kind::WriteChunks);
      DRAV_LOG_WARN(kTarget, e.message() + ": the stream was stopped by the peer");
      co_return drav_base::Err(e);
    }
  }
  std::optional<Reply> got = co_await *reply;
  if (!got) {
    auto e = QuicClientError::of(QuicClientError::Kind::Read);
    DRAV_LOG_WARN(kTarget, e.message() + ": the reply channel closed");
    co_return drav_base::Err(e);
  }
  co_return std::move(*got);
}

}  // namespace

rt::Task<Reply> send_command(std::shared_ptr<QuicConnection> connection, std::uint8_t cmd, std::uint32_t session_id,
                             std::vector<Bytes> pieces) {
  return send_on(std::move(connection), cmd, session_id, std::move(pieces), false);
}

// Differs from send_command only in the choice of stream: the least used one, in place of the
// rotation.
rt::Task<Reply> send_priority_command(std::shared_ptr<QuicConnection> connection, std::uint8_t cmd,
                                      std::uint32_t session_id, std::vector<Bytes> pieces) {
  return send_on(std::move(connection), cmd, session_id, std::move(pieces), true);
}

// ---- reconnect --------------------------------------------------------------------------------

namespace {

// Closes the current QUIC connection (under the state lock) and gives the client up.
rt::Task<void> give_up(std::shared_ptr<QuicConnection> conn, const char* reason) {
  {
    auto guard = co_await conn->state.write();
    if (guard->connection) guard->connection->close(0, reason);
  }
  // Generation 0 is final: later calls to reconnect return Disconnected at once, and the stall
  // watch ends.
  conn->generation.store(0, std::memory_order_release);
}

}  // namespace

// Replaces a lost connection, one caller at a time. seen_generation must be the value read before
// the failed send. If two commands fail at generation 3, the first to get the lock reconnects and
// raises it to 4, and the second then sees 3 < 4 and returns success without connecting again.
rt::Task<drav_base::Result<void, ReconnectError>> reconnect(std::shared_ptr<QuicConnection> conn,
                                                            std::uint32_t seen_generation, ConnectTarget target) {
  using R = drav_base::Result<void, ReconnectError>;
  auto lock = co_await conn->reconnect_lock.acquire();
  if (!lock) co_return drav_base::Err(ReconnectError{ReconnectError::Kind::Disconnected});
  std::uint32_t g = conn->generation.load(std::memory_order_acquire);
  if (g == 0) co_return drav_base::Err(ReconnectError{ReconnectError::Kind::Disconnected});
  if (seen_generation < g) co_return R{};

  {
    // The time is taken before the lock is awaited, so a send or receive stamp may be later than
    // it. The min calls below turn that case into 0 where the unsigned subtraction would wrap.
    std::uint64_t now = conn->now_ms();
    auto guard = co_await conn->state.read();
    if (guard->connection) {
      std::string reason = guard->connection->close_reason().value_or("none");
      DRAV_LOG_WARN(kTarget, "QUIC lost connection " + std::to_string(guard->connection->stable_id()) + " to " +
                                 target.url + " after " + fmt_seconds(now) + "s: " + reason + " (last send: " +
                                 fmt_seconds(now - std::min(now, conn->last_send_ms.load())) + "s, last recv: " +
                                 fmt_seconds(now - std::min(now, conn->last_recv_ms->load())) + "s)");
      DRAV_LOG_DEBUG(kTarget, "QUIC connection " + std::to_string(guard->connection->stable_id()) +
                                  " stats: " + guard->connection->stats());
      // The old connection is closed before its readers are awaited further down, since it is the
      // close that makes them finish.
      guard->connection->close(0, "lost connection");
    }
  }
  // The limit is compared with the generation: a limit of 3 still allows a reconnect at generation
  // 3 and refuses one at generation 4.
  if (conn->max_total_reconnects && *conn->max_total_reconnects < g) {
    DRAV_LOG_INFO(kTarget, "Total reconnects to " + target.url + " exhausted - not reconnecting");
    conn->generation.store(0, std::memory_order_release);
    co_return drav_base::Err(ReconnectError{ReconnectError::Kind::Disconnected});
  }
  // Each call starts from its own copy of the back-off, and failed connects and failed
  // authorizations both draw on it. The loop has no bound of its own: it runs until a wait reports
  // that the attempts are used up.
  util::Retry retry = target.retry;
  const std::uint32_t max_attempts = retry.max_attempts;
  for (std::uint32_t k = 1;; ++k) {
    DRAV_LOG_INFO(kTarget, "Reconnecting to " + target.url + " attempt " + std::to_string(k) + " / " +
                               std::to_string(max_attempts));
    auto started = std::chrono::steady_clock::now();
    // Client certificates are requested again for each attempt. The CA file always comes from the
    // target, whether or not there is an auth object.
    TlsOptions tls = target.auth ? target.auth->client_certs() : TlsOptions{};
    tls.ca_file = target.ca_file;
    auto attempt = connect(target.url, target.default_port, target.server_name, tls, target.alpn, target.tuning);
    auto fresh = co_await std::move(attempt);
    auto elapsed_ms = [&] {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started)
                                .count());
    };
    if (!fresh) {
      DRAV_LOG_DEBUG(kTarget, "Reconnect attempt failed: " + fresh.error().message());
      auto waiting = retry.wait();
      bool waited = co_await std::move(waiting);
      if (!waited) {
        DRAV_LOG_DEBUG(kTarget, "Reconnect attempts exhausted, giving up");
        co_await give_up(conn, "failed connect");
        co_return drav_base::Err(ReconnectError{ReconnectError::Kind::Disconnected});
      }
      continue;
    }
    DRAV_LOG_DEBUG(kTarget, "QUIC reconnected to " + target.url + " in " + elapsed_ms() + "ms");
    // Read now, because fresh is moved from when it is stored in the state.
    std::uint64_t new_id = fresh.value()->stable_id();
    {
      // The write lock is held while the old readers finish, so no command can pick a stream from
      // the old lists during the swap.
      auto guard = co_await conn->state.write();
      // The old streams' readers end with the old connection, failing what waited on them.
      for (auto& reader : guard->readers) {
        // A cancelled reader has ended too, so the exception is swallowed and the swap goes on.
        try {
          co_await reader.task;
        } catch (const rt::TaskCancelled&) {
        }
      }
      guard->readers.clear();
      guard->send_streams.clear();
      guard->connection = std::move(fresh).value();
    }
    // open_stream takes the write lock itself, so the guard above must already be gone or this
    // would wait on itself.
    auto opening = conn->create_initial_stream();
    drav_base::Result<void, QuicClientError> authorized = co_await std::move(opening);
    // Authorization runs on the new connection before the generation rises, so callers waiting on
    // reconnect_lock do not take it as usable too early.
    if (authorized && target.auth) {
      auto authorizing = target.auth->reconnect_authorize(*conn);
      authorized = co_await std::move(authorizing);
    }
    if (authorized) {
      // Stream growth starts over, because the new connection has only its initial stream.
      conn->last_stream_index.store(1, std::memory_order_relaxed);
      // Publishing the generation is the last step: its release pairs with the acquire loads
      // elsewhere, so whoever reads the new number also sees the index set above. fetch_add
      // returns the old value, hence the + 1.
      std::uint32_t g2 = conn->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
      DRAV_LOG_DEBUG(kTarget, "QUIC reconnection " + std::to_string(new_id) + " to " + target.url + " complete in " +
                                  elapsed_ms() + "ms (" + std::to_string(seen_generation) + " -> " +
                                  std::to_string(g2) + ")");
      DRAV_LOG_INFO(kTarget, "Reconnected to " + target.url);
      co_return R{};
    }
    // These three kinds are treated as passing and use up another wait from the back-off. Other
    // kinds, such as NotAuthorized, end the client below.
    auto kind = authorized.error().kind;
    if (kind == QuicClientError::Kind::StreamOpen || kind == QuicClientError::Kind::Terminated ||
        kind == QuicClientError::Kind::SlowDown) {
      DRAV_LOG_DEBUG(kTarget, "Reconnect authorization failed, retry");
      auto waiting = retry.wait();
      bool waited = co_await std::move(waiting);
      if (!waited) {
        DRAV_LOG_DEBUG(kTarget, "Reconnect attempts exhausted, giving up");
        co_await give_up(conn, "failed connect");
        co_return drav_base::Err(ReconnectError{ReconnectError::Kind::Disconnected});
      }
      continue;
    }
    {
      // A read lock is enough here, since the connection is closed but the pointer in the state is
      // not replaced.
      auto guard = co_await conn->state.read();
      if (guard->connection) guard->connection->close(0, "failed authorization");
    }
    conn->generation.store(0, std::memory_order_release);
    DRAV_LOG_ERROR(kTarget, "Failed to reconnect, authorization failed: " + authorized.error().message());
    co_return drav_base::Err(ReconnectError{ReconnectError::Kind::AuthorizationFailed});
  }
}

// ---- errors and sending with reconnects ---------------------------------------------------------

ProtocolError ServiceClient::map_send_error(std::uint8_t op, SendFailure failure) const {
  std::string name(command_name(op));
  switch (failure.kind) {
    case SendFailure::Kind::PermitClosed:
      return ProtocolError::internal("permit acquire");
    case SendFailure::Kind::ConnectionGone:
      return ProtocolError(drav_base::error::Disconnected{});
    case SendFailure::Kind::ReconnectFailed:
      // ReconnectFailed is the one failure that also marks the owning Connection as failed.
      // ConnectionGone returns the same Disconnected error without doing so. The owner is held
      // weakly and may already be gone, in which case there is nothing to mark.
      if (auto o = owner.lock()) set_connection_failed_flag(*o);
      return ProtocolError(drav_base::error::Disconnected{});
    case SendFailure::Kind::Client:
      break;
  }
  // Only failures of kind Client get this far. Those with a matching storage error keep their
  // meaning, and the rest become an internal error that names the command.
  switch (failure.client.kind) {
    case QuicClientError::Kind::SlowDown: return ProtocolError(drav_base::error::SlowDown{});
    case QuicClientError::Kind::NotAuthorized: return ProtocolError(drav_base::error::NotAuthorized{});
    case QuicClientError::Kind::NotFound: return ProtocolError(drav_base::error::NotFound{});
    case QuicClientError::Kind::Oversized:
      return ProtocolError(drav_base::error::Oversized{name + ": server rejected oversized fragment"});
    default:
      return ProtocolError::internal(name + ": Failed sending command: " + failure.client.message());
  }
}

// Sends a command until it is answered, refused, or the connection cannot be restored. pieces is
// copied for every pass, because send_on consumes its copy and a later pass needs the original. A
// command whose reply was lost is sent again, so the server may receive it twice. The client is
// held by reference and must outlive the task.
rt::Task<ProtocolResult<Bytes>> send_with_reconnect(ServiceClient& client, std::uint8_t op, std::uint32_t session_id,
                                                    std::vector<Bytes> pieces, bool priority) {
  using K = QuicClientError::Kind;
  // One back-off for the whole command: the first lost connection reconnects at once, each
  // later one waits first.
  util::Retry passes = client.target.retry;
  bool first_pass = true;
  for (;;) {
    std::optional<rt::Semaphore::Permit> permit = co_await client.permits.acquire();
    if (!permit) co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::PermitClosed, {}}));
    // Read before sending, so that it names the connection the command started on. Read
    // afterwards, it could already be the number of a replacement, and reconnect would then tear
    // down a working connection.
    std::uint32_t g0 = client.connection->generation.load(std::memory_order_acquire);
    auto sending = priority ? send_priority_command(client.connection, op, session_id, pieces)
                            : send_command(client.connection, op, session_id, pieces);
    Reply reply = co_await std::move(sending);
    // Released before any wait or reconnect, so a command in back-off does not take a slot from
    // others.
    permit->release();
    if (reply) co_return std::move(reply).value();
    QuicClientError e = reply.error();
    switch (e.kind) {
      case K::StreamOpen:
      case K::Terminated: {
        if (!first_pass) {
          auto waiting = passes.wait();
          bool waited = co_await std::move(waiting);
          if (!waited)
            co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::ConnectionGone, {}}));
        }
        first_pass = false;
        auto reconnecting = reconnect(client.connection, g0, client.target);
        auto again = co_await std::move(reconnecting);
        if (!again)
          co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::ReconnectFailed, {}}));
        continue;
      }
      case K::ClientMessageTooBig:
      case K::SlowDown:
      case K::NotAuthorized:
      case K::NotFound:
        co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::Client, e}));
      // Reported as a lost connection without trying to reconnect.
      case K::CrytpoError:
        co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::ConnectionGone, {}}));
      // For the remaining kinds the generation decides. If g0 was 2, a present value of 0 means
      // the client gave up, 3 means another command has reconnected and this one is sent again,
      // and 2 means the connection was not replaced, so the error goes to the caller.
      default: {
        std::uint32_t g = client.connection->generation.load(std::memory_order_acquire);
        if (g == 0)
          co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::ConnectionGone, {}}));
        if (g0 < g) {
          if (!first_pass) {
            auto waiting = passes.wait();
            bool waited = co_await std::move(waiting);
            if (!waited)
              co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::ConnectionGone, {}}));
          }
          first_pass = false;
          continue;
        }
        co_return drav_base::Err(client.map_send_error(op, SendFailure{SendFailure::Kind::Client, e}));
      }
    }
  }
}

// ---- stalled streams --------------------------------------------------------------------------

namespace {

// Looks for streams where a command has waited too long and nothing has arrived. It holds the
// connection weakly between checks, so it does not keep it alive, and it ends once the object is
// gone or the generation is 0.
rt::Task<void> stall_watch(std::weak_ptr<QuicConnection> weak, std::chrono::milliseconds stall, std::string remote) {
  // Checks four times per stall period but no more often than every 20 ms: a stall of 10 s gives a
  // check every 2.5 s, and one of 40 ms gives 20 ms.
  const auto period = std::max(std::chrono::milliseconds(20), stall / 4);
  const auto limit = static_cast<std::uint64_t>(stall.count());
  for (;;) {
    co_await rt::sleep_for(period);
    auto conn = weak.lock();
    if (!conn || conn->generation.load() == 0) co_return;
    std::uint64_t now = conn->now_ms();
    std::shared_ptr<engine::Connection> to_close;
    {
      auto guard = co_await conn->state.read();
      for (std::size_t i = 0; i < guard->readers.size(); ++i) {
        const ReaderEntry& r = guard->readers[i];
        // The maximum value stands for no waiting command, and such a stream is skipped however
        // long it has been silent.
        std::uint64_t oldest = UINT64_MAX;
        {
          std::lock_guard lock(r.pending->mu);
          for (auto& [id, e] : r.pending->entries) oldest = std::min(oldest, e.since_ms);
        }
        // Both ages must reach the limit. With a limit of 10000 and now at 50000, a command
        // waiting since 38000 is old enough, but a chunk at 45000 shows a long reply still
        // arriving, so the stream is left alone. With the last chunk at 39000 it counts as
        // stalled.
        if (oldest == UINT64_MAX || now - std::min(now, oldest) < limit) continue;
        std::uint64_t last = r.last_chunk_ms->load(std::memory_order_relaxed);
        if (now - std::min(now, last) < limit) continue;
        DRAV_LOG_WARN(kTarget, "QUIC stream " + std::to_string(i) + " to " + remote + " answered nothing for " +
                                   fmt_seconds(now - oldest) + "s, closing the connection");
        // One stalled stream is enough to close the whole connection, so the search stops here.
        // The pointer is copied so that the close can happen after the state lock is released.
        to_close = guard->connection;
        break;
      }
    }
    // The watch carries on after closing and covers the replacement connection as well, since it
    // follows the QuicConnection object.
    if (to_close) to_close->close(0, "stalled");
  }
}

}  // namespace

// The shared_ptr is passed on as a weak_ptr. The timeout should be above zero, as with 0 any
// waiting command would count as stalled at the next check.
void start_stall_watch(const std::shared_ptr<QuicConnection>& connection, std::chrono::milliseconds stall_timeout,
                       std::string remote) {
  auto task = rt::spawn(rt::ObservedTask<void>(stall_watch(connection, stall_timeout, std::move(remote))));
  (void)task;  // detached: it ends with the connection object
}

}  // namespace drav_transport::quic
