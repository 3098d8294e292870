#pragma once
// Inside the QUIC engine: the state of one connection and its streams, and the thread that
// drives one UDP socket. Every ngtcp2 call on a connection is made with its mutex held.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/quic/engine/engine.h"

namespace drav_transport::quic::engine::detail {

namespace rt = drav_base::runtime;

std::uint64_t now_ns() noexcept;

// Tasks to wake once every engine lock is released.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { run(); }
  // Takes the parked task out of `slot` (if any) to wake it later.
  void take(rt::detail::TaskCore*& slot) {
    if (!slot) return;
    slot->add_ref();
    tasks_.push_back(slot);
    slot = nullptr;
  }
  void take_all(std::vector<rt::detail::TaskCore*>& slots) {
    for (auto*& s : slots) take(s);
    slots.clear();
  }
  void run() noexcept {
    for (auto* t : tasks_) {
      t->wake();
      t->release();
    }
    tasks_.clear();
  }

 private:
  std::vector<rt::detail::TaskCore*> tasks_;
};

// Makes a Wakes collect the wakes of callbacks run inside one locked region.
class WakesBinding {
 public:
  WakesBinding(Wakes*& slot, Wakes& wakes) : slot_(slot) { slot_ = &wakes; }
  ~WakesBinding() { slot_ = nullptr; }
  WakesBinding(const WakesBinding&) = delete;
  WakesBinding& operator=(const WakesBinding&) = delete;

 private:
  Wakes*& slot_;
};

struct SendPiece {
  std::uint64_t offset = 0;
  Bytes data;
};

class StreamCore {
 public:
  explicit StreamCore(std::int64_t id) : id(id) {}
  const std::int64_t id;

  // Receive side, under rmu.
  std::mutex rmu;
  std::deque<StreamChunk> chunks;
  StreamEnd end = StreamEnd::None;
  std::string end_text;
  rt::detail::TaskCore* reader = nullptr;
  std::size_t buffered = 0;  // bytes in `chunks`
  std::size_t wanted = 1;    // bytes the parked reader waits for
  // Bytes taken by the reader that the flow-control windows do not know of yet.
  std::atomic<std::uint64_t> consumed_unreported{0};

  // Receive buffering, driver thread only: chunks are slices of fixed segments; segments the
  // reader let go of are used again.
  std::shared_ptr<std::uint8_t[]> segment;
  std::size_t segment_used = 0;
  std::size_t segment_size = 0;
  std::vector<std::shared_ptr<std::uint8_t[]>> spare_segments;

  // Send side, under the connection's mutex.
  std::deque<SendPiece> pieces;  // from the acknowledged offset on
  std::uint64_t acked = 0;       // everything below was acknowledged
  std::uint64_t sent = 0;        // everything below was handed to ngtcp2
  std::uint64_t end_offset = 0;  // everything below was written by the application
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;       // flow control: waits for MAX_STREAM_DATA
  bool write_closed = false;  // the peer stopped the stream, or it closed
  std::vector<rt::detail::TaskCore*> writers;
};

class Driver;

// Runs the driver's loop on a thread of its own, counted until it ends (driver_threads.h);
// false once the process is ending.
bool start_driver_thread(const std::shared_ptr<Driver>& driver, bool server);

enum class ConnState : std::uint8_t { Handshaking, Open, Closed };

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<Driver> driver, bool server, TransportSettings settings);
  ~ConnCore();

  // Client: builds the connection and its TLS session. Call before the driver sees it.
  std::optional<std::string> init_client(const sockaddr_storage& local, socklen_t local_len,
                                         const sockaddr_storage& remote, socklen_t remote_len, const ClientTls& tls);
  // Server: builds the connection for the client's first Initial.
  std::optional<std::string> init_server(const ngtcp2_pkt_hd& hd, const sockaddr_storage& local, socklen_t local_len,
                                         const sockaddr_storage& remote, socklen_t remote_len, const ServerTls& tls);

  // Driver thread.
  // Tasks the datagram wakes join `wakes`, which the driver runs once per batch of datagrams.
  void on_datagram(const std::uint8_t* data, std::size_t len, std::uint64_t ts, Wakes& wakes);
  void on_timer(std::uint64_t ts);
  // Applies reader progress and writes what can be written; returns packets to send.
  void write_packets(std::uint64_t ts);
  std::uint64_t expiry();
  bool closed() const { return state_.load(std::memory_order_acquire) == ConnState::Closed; }
  bool handshake_reported() const { return handshake_reported_; }
  ngtcp2_conn* raw_conn() const noexcept { return conn_; }

  // Any thread.
  void close_local(std::uint64_t code, const std::string& reason);
  void mark_lost(const std::string& reason);  // the network failed: close without sending
  std::shared_ptr<StreamCore> open_stream(std::string& error);
  std::optional<std::string> close_reason() const;
  std::string stats() const;
  std::string alpn() const;

  rt::Task<drav_base::Result<void, WriteFailure>> write(std::shared_ptr<StreamCore> stream, std::vector<Bytes> pieces);
  rt::Task<ReadOutcome> read(std::shared_ptr<StreamCore> stream, std::size_t at_least);
  void finish(const std::shared_ptr<StreamCore>& stream);
  rt::Task<std::optional<std::shared_ptr<StreamCore>>> accept_stream();
  rt::Task<void> wait_closed();

  // Connection ids this connection answers to (server demultiplexing).
  std::vector<std::string> take_new_cids();
  std::vector<std::string> take_retired_cids();

  const std::uint64_t stable_id;
  std::shared_ptr<Driver> driver;
  const bool server;
  const TransportSettings settings;
  sockaddr_storage remote_addr{};
  socklen_t remote_len = 0;
  // Completed once with the handshake's outcome (clients).
  std::optional<rt::OneshotSender<std::optional<ConnectFailure>>> handshake_done;
  // Servers: the connection's handle is handed to the listener once the handshake completed.
  bool handed_out = false;

  // ngtcp2 callbacks.
  int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset, const std::uint8_t* data,
                          std::size_t len);
  int cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int cb_stream_open(std::int64_t id);
  int cb_stream_close(std::int64_t id, std::uint64_t code);
  int cb_stream_reset(std::int64_t id);
  int cb_extend_stream_data(std::int64_t id);
  int cb_handshake_completed();
  int cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int cb_remove_cid(const ngtcp2_cid* cid);

 private:
  void close_with_locked(const ngtcp2_connection_close_error& ccerr, const std::string& reason, bool crypto,
                         bool send, Wakes& wakes);
  void fail_all_locked(StreamEnd end, const std::string& text, Wakes& wakes);
  void handle_error_locked(int rv, std::uint64_t ts, Wakes& wakes);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  void push_chunk(StreamCore& s, std::uint64_t offset, const std::uint8_t* data, std::size_t len, Wakes& wakes);
  void apply_consumed_locked();
  void report_handshake_locked(std::optional<ConnectFailure> failure);
  void check_handshake_locked(Wakes& wakes);
  void advance_sent(StreamCore& s, std::uint64_t n);
  std::string describe_peer_close_locked();
  std::string tls_failure_locked();

  friend class Driver;
  mutable std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::string expected_alpn_;
  ngtcp2_path_storage path_{};
  std::atomic<ConnState> state_{ConnState::Handshaking};
  std::string close_reason_;
  bool handshake_reported_ = false;
  bool close_crypto_ = false;
  std::string selected_alpn_;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::vector<std::int64_t> ready_order_;  // round robin over streams with data
  std::size_t next_ready_ = 0;
  // Streams the peer opened, not yet accepted.
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  rt::detail::TaskCore* acceptor_ = nullptr;
  std::vector<rt::detail::TaskCore*> close_waiters_;
  std::atomic<std::uint64_t> consumed_unreported_{0};
  std::vector<std::string> new_cids_, retired_cids_;
  // Counters for the stats line.
  std::uint64_t packets_sent_ = 0, packets_received_ = 0, bytes_sent_ = 0, bytes_received_ = 0;
  std::uint64_t stream_bytes_sent_ = 0, stream_bytes_received_ = 0;
  std::vector<std::uint8_t> packet_buf_;
  Wakes* wakes_ = nullptr;  // where callbacks put the tasks they wake
};

// One UDP socket and the thread that serves it: a client's single connection, or a
// listener's connections.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(int fd, bool server, std::size_t max_udp_payload);
  ~Driver();

  // False once the process is ending: the socket is then never served.
  bool start();
  // Asks the thread to look at its connections again (written data, read progress, close).
  void wake() noexcept;
  // Sends datagrams of one connection; blocking on a full socket buffer.
  void send(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, const std::size_t* sizes,
            std::size_t count);
  void add_connection(std::shared_ptr<ConnCore> conn);
  void stop();  // the thread ends once its connections are closed

  // Listener side.
  std::optional<ServerTls> server_tls;
  TransportSettings server_settings;
  void close_all(const std::string& reason);
  std::atomic<bool> frozen{false};
  rt::Task<std::optional<std::shared_ptr<ConnCore>>> accept();
  void hand_out(std::shared_ptr<ConnCore> conn, Wakes& wakes);

  std::uint16_t local_port() const;
  // Blocks until the thread ended and the socket is closed.
  void wait_stopped();

 private:
  friend bool start_driver_thread(const std::shared_ptr<Driver>& driver, bool server);
  void run();
  void close_socket();
  void read_datagrams(std::uint64_t ts);
  void dispatch(const sockaddr_storage& from, socklen_t from_len, const std::uint8_t* data, std::size_t len,
                std::uint64_t ts, Wakes& wakes);

  int fd_;
  std::uint16_t port_ = 0;
  mutable std::shared_mutex fd_mu_;  // sends hold it shared; closing the socket exclusively
  int event_fd_ = -1;
  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  const bool server_;
  const std::size_t max_udp_payload_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;
  std::vector<std::shared_ptr<ConnCore>> conns_;
  // Server: connection ids (bytes) to their connection; driver thread only.
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid_;

  std::mutex accept_mu_;
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  rt::detail::TaskCore* acceptor_ = nullptr;
  bool accept_closed_ = false;

  std::vector<std::uint8_t> recv_buf_;
};

}  // namespace drav_transport::quic::engine::detail
