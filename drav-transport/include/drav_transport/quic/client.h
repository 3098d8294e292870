#pragma once
// The connection layer of the QUIC storage client: establishing a QUIC connection with its
// TLS and transport settings, the shared connection object with up to eight streams and one
// reply reader per stream, sending one command and awaiting its reply, reconnecting after a
// lost connection, and turning the client's failures into ProtocolError values.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/rw_lock.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/error.h"
#include "drav_transport/quic/client_error.h"
#include "drav_transport/quic/command_header.h"
#include "drav_transport/quic/engine/engine.h"
#include "drav_transport/util/retry.h"

namespace drav_transport {
class Connection;
}

namespace drav_transport::quic {

namespace rt = drav_base::runtime;
using drav_base::Bytes;

// Bandwidth and round-trip estimates the transport settings derive from, and the congestion
// controller. The time limits beside them are this client's own (the idle time-out and the
// keep-alive interval of the connection, and how long a stream may leave commands
// unanswered); tests shorten them.
struct Tuning {
  std::uint64_t bandwidth = 134217728;
  std::uint64_t rtt_ms = 100;
  bool cubic = false;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{500};
  std::chrono::milliseconds stall_timeout{120000};
};

struct TlsOptions {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
};

struct ClientCryptoConfig {
  std::shared_ptr<engine::TlsCredentials> credentials;
  std::string alpn;
};

// Trust: the system's root certificates (none at all is an error) plus those of `ca_file`;
// TLS 1.3 only, chains and host names checked; a client certificate when one is given.
ProtocolResult<ClientCryptoConfig> client_crypto_config(std::string_view alpn, const TlsOptions& tls);

// The transport settings of a tuning: windows W = bandwidth / 1000 x rtt for the connection
// and W / 8 x 3 for a stream, at most 8 bidirectional and no unidirectional streams.
ProtocolResult<engine::TransportSettings> transport_settings(const Tuning& tuning);

// Resolves the URL's host, and tries each address in resolver order until a handshake
// succeeds.
rt::Task<ProtocolResult<std::shared_ptr<engine::Connection>>> connect(std::string url, std::uint16_t default_port,
                                                                       std::optional<std::string> server_name,
                                                                       TlsOptions tls, std::string alpn, Tuning tuning);

using Reply = drav_base::Result<Bytes, QuicClientError>;

// The commands waiting on one stream, by command id. Once the stream's reader ended the set
// is closed: no command may wait on it any more.
struct PendingCommands {
  struct Entry {
    rt::OneshotSender<Reply> reply;
    std::uint64_t since_ms = 0;
  };
  std::mutex mu;
  bool closed = false;
  std::unordered_map<std::uint32_t, Entry> entries;
};

struct ReaderEntry {
  rt::JoinHandle<void> task;
  std::shared_ptr<PendingCommands> pending;
  std::shared_ptr<std::atomic<std::uint32_t>> next_command_id;
  std::shared_ptr<std::atomic<std::uint64_t>> last_chunk_ms;  // of this stream
};

struct SendStream {
  explicit SendStream(std::shared_ptr<engine::Stream> s) : stream(std::move(s)) {}
  rt::Semaphore lock{1};  // messages on one stream never interleave
  std::shared_ptr<engine::Stream> stream;
};

struct ConnectionState {
  std::vector<std::shared_ptr<SendStream>> send_streams;
  std::vector<ReaderEntry> readers;
  std::shared_ptr<engine::Connection> connection;
};

inline constexpr std::size_t MAX_STREAMS = 8;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  static std::shared_ptr<QuicConnection> with_v4(std::shared_ptr<engine::Connection> connection,
                                                 std::uint64_t max_message_size, bool v4);
  QuicConnection(std::shared_ptr<engine::Connection> connection, std::uint64_t max_message_size, bool v4);

  // Opens stream 0 / one more stream (up to eight); StreamOpen when the connection refuses.
  rt::Task<drav_base::Result<void, QuicClientError>> create_initial_stream();
  rt::Task<drav_base::Result<std::uint32_t, QuicClientError>> add_stream();

  std::uint64_t now_ms() const;

  std::optional<std::uint32_t> max_total_reconnects;
  const std::chrono::steady_clock::time_point created;
  std::shared_ptr<std::atomic<std::uint64_t>> last_recv_ms;
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, MAX_STREAMS>> stream_commands;
  rt::RwLock<ConnectionState> state;
  std::atomic<std::uint64_t> last_send_ms{0};
  rt::Semaphore reconnect_lock{1};
  const std::uint64_t max_message_size;
  std::atomic<std::uint32_t> generation{1};
  std::atomic<std::uint32_t> stream_add_counter{0};
  std::atomic<std::uint32_t> round_robin{0};
  std::atomic<std::uint32_t> last_stream_index{0};
  const bool v4;

 private:
  rt::Task<drav_base::Result<std::uint32_t, QuicClientError>> open_stream(bool initial);
};

// Sends one command (pieces[0] is a placeholder the header replaces) and awaits its reply.
rt::Task<Reply> send_command(std::shared_ptr<QuicConnection> connection, std::uint8_t cmd, std::uint32_t session_id,
                             std::vector<Bytes> pieces);
// The same on the stream that carried the fewest commands so far.
rt::Task<Reply> send_priority_command(std::shared_ptr<QuicConnection> connection, std::uint8_t cmd,
                                      std::uint32_t session_id, std::vector<Bytes> pieces);

// Authorization of a QUIC connection as a whole, and the client identity for its TLS.
class AuthAdapter {
 public:
  virtual ~AuthAdapter() = default;
  virtual rt::Task<drav_base::Result<void, QuicClientError>> initial_authorize(QuicConnection& connection) = 0;
  virtual rt::Task<drav_base::Result<void, QuicClientError>> reconnect_authorize(QuicConnection& connection) = 0;
  // Client certificate and key for the TLS options (the CA file is left unset).
  virtual TlsOptions client_certs() const = 0;
};

struct ReconnectError {
  enum class Kind : std::uint8_t { Disconnected, AuthorizationFailed };
  Kind kind = Kind::Disconnected;
};

// What a reconnect needs to connect again.
struct ConnectTarget {
  std::string url;
  std::uint16_t default_port = DEFAULT_STORAGE_PORT;
  std::optional<std::string> server_name;
  std::optional<std::filesystem::path> ca_file;
  std::string alpn{STORAGE_ALPN};
  Tuning tuning;
  std::shared_ptr<AuthAdapter> auth;
  util::Retry retry = util::Retry::reconnect();
};

// Replaces the connection's QUIC connection after a loss, unless another task did so since
// `seen_generation`; gives up (generation 0) after the retry's attempts.
rt::Task<drav_base::Result<void, ReconnectError>> reconnect(std::shared_ptr<QuicConnection> connection,
                                                            std::uint32_t seen_generation, ConnectTarget target);

struct SendFailure {
  enum class Kind : std::uint8_t { Client, PermitClosed, ConnectionGone, ReconnectFailed };
  Kind kind = Kind::Client;
  QuicClientError client;
};

// The parts of a storage client that sending with reconnects uses.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  std::string remote;
  std::shared_ptr<QuicConnection> connection;
  rt::Semaphore permits{10000};
  ConnectTarget target;
  std::weak_ptr<drav_transport::Connection> owner;

  ProtocolError map_send_error(std::uint8_t op, SendFailure failure) const;
};

// Holds a permit, sends, and after a lost connection reconnects and sends again. The waits
// between passes follow the reconnect's back-off, so a remote that keeps failing ends the
// command with Disconnected instead of holding it forever.
rt::Task<ProtocolResult<Bytes>> send_with_reconnect(ServiceClient& client, std::uint8_t op,
                                                    std::uint32_t session_id, std::vector<Bytes> pieces,
                                                    bool priority = false);

// Watches the connection's streams: a stream that leaves a command unanswered longer than the
// tuning's stall time-out while nothing arrives on it has its connection closed, so that the
// waiting commands end and reconnect. Ends with the connection object.
void start_stall_watch(const std::shared_ptr<QuicConnection>& connection, std::chrono::milliseconds stall_timeout,
                       std::string remote);

}  // namespace drav_transport::quic
