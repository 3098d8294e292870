#pragma once
// The QUIC engine under the storage transport: connections and bidirectional streams over
// UDP, with TLS 1.3 from GnuTLS. Each connection (or listening socket) is driven by one
// thread of its own that reads datagrams, runs the protocol's timers and writes packets;
// tasks talk to it through the stream and connection handles below and are woken from it.
//
// Stream data is delivered in order, as chunks that carry their stream offset. Data written
// to a stream is kept (shared, not copied) until the peer acknowledged it; a writer waits
// while a stream holds more unacknowledged data than its send limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/typed_bytes.h"

namespace drav_transport::quic::engine {

namespace detail {
class ConnCore;
class StreamCore;
class Driver;
}  // namespace detail

using drav_base::Bytes;

// The transport parameters and local limits of one connection.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{500};
  std::uint64_t max_bidi_streams = 8;        // streams the peer may open towards us
  std::uint64_t connection_window = 1 << 24;  // receive window of the whole connection
  std::uint64_t stream_window = 1 << 22;      // receive window of one stream
  bool cubic = false;                         // BBR otherwise
  std::size_t max_udp_payload = 1452;
  std::uint64_t stream_send_limit = 8u << 20;  // unacknowledged bytes a stream may hold
};

// Certificates and keys of one TLS side, shared by the connections that use them.
class TlsCredentials {
 public:
  TlsCredentials();
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const noexcept { return creds_; }

 private:
  gnutls_certificate_credentials_t creds_ = nullptr;
};

struct ClientTls {
  std::shared_ptr<TlsCredentials> credentials;
  std::string alpn;
  // The name the server certificate must carry; an IP address is checked against the
  // certificate's addresses and sent without SNI.
  std::string server_name;
};

struct ServerTls {
  std::shared_ptr<TlsCredentials> credentials;
  std::vector<std::string> alpn;  // protocols offered; none selected when no client's matches
};

struct StreamChunk {
  std::uint64_t offset = 0;
  Bytes data;
  // The receive buffer the bytes lie in: chunks of one buffer that follow each other in
  // memory may be viewed as one run without copying.
  std::shared_ptr<const void> buffer;
};

enum class StreamEnd : std::uint8_t {
  None,            // a chunk was read
  Finished,        // the peer finished its side of the stream
  ConnectionLost,  // the connection closed (either side, timeout, network)
  Crypto,          // the connection failed on a TLS or cryptographic fault
  Reset,           // the peer reset the stream
};

struct ReadOutcome {
  std::optional<StreamChunk> chunk;
  StreamEnd end = StreamEnd::None;
  std::string error;  // what ended the stream, when it ended otherwise than Finished
};

enum class WriteFailure : std::uint8_t {
  ConnectionLost,  // the connection is closed or closing
  StreamClosed,    // the peer stopped this stream
};

class Stream {
 public:
  Stream(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::StreamCore> core);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t id() const noexcept;
  // Queues the pieces as one contiguous run of stream bytes. Waits only for room.
  drav_base::runtime::Task<drav_base::Result<void, WriteFailure>> write(std::vector<Bytes> pieces);
  // The next chunk in stream order, or how the stream ended. One reader at a time.
  // `at_least` asks to be woken only once that many bytes wait (or the stream ended), so a
  // reader that knows how much its next message needs is not woken for every datagram; the
  // stream bounds it well inside its flow-control windows.
  drav_base::runtime::Task<ReadOutcome> read(std::size_t at_least = 1);
  // Finishes our side of the stream after what was written.
  void finish();

 private:
  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

struct ConnectFailure {
  enum class Stage : std::uint8_t {
    Bind,       // no local socket could be bound
    Start,      // the handshake could not be started
    Handshake,  // the handshake failed or the server did not answer
  };
  Stage stage = Stage::Handshake;
  std::string message;
  bool crypto = false;  // the TLS handshake failed (certificate, protocol)
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnCore> core);
  // Closes the connection (code 0, "dropped") when it is still open.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds a UDP socket of the address's family, performs the handshake and completes once
  // the connection stands (or failed).
  static drav_base::runtime::Task<drav_base::Result<std::shared_ptr<Connection>, ConnectFailure>> connect(
      const sockaddr_storage& remote, socklen_t remote_len, ClientTls tls, TransportSettings settings);

  // A new bidirectional stream, or why none can be opened.
  drav_base::Result<std::shared_ptr<Stream>, std::string> open_bidi_stream();
  // The next stream the peer opened; none once the connection is closed.
  drav_base::runtime::Task<std::optional<std::shared_ptr<Stream>>> accept_stream();

  // Sends CONNECTION_CLOSE with the application error code and reason, and fails every
  // stream. Does nothing on a closed connection.
  void close(std::uint64_t application_code, const std::string& reason);
  // Completes once the connection is closed, by either side.
  drav_base::runtime::Task<void> wait_closed();
  bool is_closed() const;
  // Why the connection closed: who closed it, with the code and reason; none while open.
  std::optional<std::string> close_reason() const;
  // A process-wide number for log lines.
  std::uint64_t stable_id() const noexcept;
  // A one-line summary of the connection's counters and path estimates.
  std::string stats() const;
  // The ALPN protocol the handshake settled on ("" when none).
  std::string alpn() const;

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

// A server socket: accepts connections with the given TLS side and settings.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0 picks one).
  static drav_base::Result<std::shared_ptr<Listener>, std::string> bind(const std::string& host, std::uint16_t port,
                                                                        ServerTls tls, TransportSettings settings);
  std::uint16_t port() const noexcept;
  // The next connection whose handshake completed; none once the listener is closed.
  drav_base::runtime::Task<std::optional<std::shared_ptr<Connection>>> accept();
  // Closes every connection (application code 0 and the reason) and the socket.
  void close(const std::string& reason);
  // While frozen the listener reads and drops every datagram and sends nothing, as a
  // server that stopped answering would.
  void set_frozen(bool frozen);

 private:
  explicit Listener(std::shared_ptr<detail::Driver> driver);
  std::shared_ptr<detail::Driver> driver_;
};

}  // namespace drav_transport::quic::engine
