/*
 * Runs one QUIC connection on top of ngtcp2 and GnuTLS and offers it to coroutines as streams they
 * can await. Datagrams enter through on_datagram, ngtcp2 calls back into the cb_ methods, and
 * these fill the chunk queues that read empties; write queues pieces that write_packets turns into
 * datagrams for the driver. mu_ guards the connection and the send side of each stream, rmu guards
 * the receive side, and where both are held mu_ is taken first. Tasks to wake are gathered in a
 * Wakes. init_client or init_server has to succeed before packets flow, and the connection ends
 * through close_with_locked.
 */
#include "quic/engine/conn_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace drav_transport::quic::engine::detail {

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kSegmentSize = 1024 * 1024;
// Upper bound on the filled segments a stream keeps for reuse. With segments of 1 MiB that is at
// most 4 MiB per stream, besides the segment being filled.
constexpr std::size_t kSpareSegments = 4;
constexpr std::size_t kMaxPacketsPerRound = 64;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids, and the ciphers
// QUIC defines.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Ids come from one counter for the whole process, starting at 1, so two connections in it do not
// share one.
std::atomic<std::uint64_t> g_next_stable_id{1};

// ngtcp2 hands back the pointer it was given when the connection was created, and that is the
// ConnCore itself. The cb_ methods reached this way run inside an ngtcp2 call made with mu_ held,
// so they must not lock mu_ again.
ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The TLS session stores a pointer to conn_ref_, and the ngtcp2 crypto helper uses this function
// to get from there to the QUIC connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->raw_conn(); }

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return self(ud)->cb_recv_stream_data(flags, id, offset, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self(ud)->cb_acked(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->cb_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self(ud)->cb_stream_close(id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  return self(ud)->cb_stream_reset(id);
}
int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud)->cb_stream_reset(id);
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud)->cb_extend_stream_data(id);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return self(ud)->cb_handshake_completed(); }
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  return self(ud)->cb_new_cid(cid, token, cidlen);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->cb_remove_cid(cid); }

// The two roles differ in how the first keys come about: a client derives them when it starts, a
// server when the client's first packet arrives. Retry packets are sent by servers, so the handler
// for them is needed on the client side alone.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  return cb;
}

void random_cid(ngtcp2_cid& cid) {
  std::uint8_t bytes[kCidLen];
  gnutls_rnd(GNUTLS_RND_RANDOM, bytes, sizeof bytes);
  ngtcp2_cid_init(&cid, bytes, sizeof bytes);
}

// The window maxima equal the initial windows set in fill_params, so ngtcp2's window tuning has no
// room to grow past them, and read can size its waits from the same settings. ts has to come from
// the now_ns clock, since later timestamps are compared with it.
void fill_settings(ngtcp2_settings& s, const TransportSettings& t, std::uint64_t ts) {
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  s.cc_algo = t.cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  s.max_tx_udp_payload_size = t.max_udp_payload;
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  // A server that never answers ends the handshake within the idle time.
  s.handshake_timeout = static_cast<std::uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// These limits are announced to the peer and bound what it may send. The zero limits for
// unidirectional streams leave it bidirectional ones alone, and the rest of the code handles no
// other kind. idle_timeout is taken as milliseconds and ngtcp2 wants nanoseconds: 30000 becomes
// 30000000000.
void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<std::uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = 0;
}

// True for IPv4 or IPv6 text that inet_pton parses as a whole. A bracketed IPv6 form or an added
// port makes the text count as a name.
bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string reason_text(const std::uint8_t* reason, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(reason), len);
}

}  // namespace

// Monotonic time, so a change of the system clock does not move a connection's deadlines. The ts
// passed to on_datagram, on_timer and write_packets must be on the same clock, because the
// connection is started with this one and close_with_locked reads it directly.
std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// conn_ref_ keeps the address of this object, and the init methods give the same address to
// ngtcp2, so a ConnCore must stay where it was built.
ConnCore::ConnCore(std::shared_ptr<Driver> d, bool is_server, TransportSettings s)
    : stable_id(g_next_stable_id.fetch_add(1)), driver(std::move(d)), server(is_server), settings(s) {
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
}

// The QUIC connection refers to the TLS session, so it is freed first. After an init that stopped
// half way, just the handles that were created are freed.
ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Builds the QUIC connection first, then the TLS session, and ties the two together at the end. It
// returns nullopt on success and otherwise the failed step as text; handles created before a
// failure stay in the object until the destructor frees them. No packet leaves here: the opening
// flight is produced by write_packets.
std::optional<std::string> ConnCore::init_client(const sockaddr_storage& local, socklen_t local_len,
                                                 const sockaddr_storage& remote, socklen_t rlen, const ClientTls& tls) {
  std::lock_guard lock(mu_);
  remote_addr = remote;
  remote_len = rlen;
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&local), local_len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&remote), rlen, nullptr);
  ngtcp2_cid dcid, scid;
  // A client chooses both ids. The random destination id serves until the server has answered with
  // an id of its own.
  random_cid(dcid);
  random_cid(scid);
  ngtcp2_settings s;
  fill_settings(s, settings, now_ns());
  ngtcp2_transport_params p;
  fill_params(p, settings);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv);

  rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::string("creating the TLS session: ") + gnutls_strerror(rv);
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_set_direct(tls_, kPriorities, &err_pos)) != 0)
    return std::string("setting TLS priorities: ") + gnutls_strerror(rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return std::string("configuring the TLS session");
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.credentials->get())) != 0)
    return std::string("setting TLS credentials: ") + gnutls_strerror(rv);
  expected_alpn_ = tls.alpn;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(expected_alpn_.data()),
                       static_cast<unsigned>(expected_alpn_.size())};
  if ((rv = gnutls_alpn_set_protocols(tls_, &proto, 1, 0)) != 0)
    return std::string("setting ALPN: ") + gnutls_strerror(rv);
  // Server name indication carries DNS names, so an address literal is left out of it and is used
  // for the certificate check alone.
  if (!is_ip_literal(tls.server_name) && !tls.server_name.empty())
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
  // The chain is checked against the credentials' trust, with the host name (or address).
  gnutls_session_set_verify_cert(tls_, tls.server_name.c_str(), 0);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Keep-alive packets stop a quiet connection from reaching the idle timeout, provided this
  // interval is the shorter one. They come from the client side, as init_server sets no such
  // interval.
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<std::uint64_t>(settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return std::nullopt;
}

// hd is the decoded header of the client's first packet and supplies the ids and the version for
// the new connection. The packet's contents are not processed here and still have to go through
// on_datagram.
std::optional<std::string> ConnCore::init_server(const ngtcp2_pkt_hd& hd, const sockaddr_storage& local,
                                                 socklen_t local_len, const sockaddr_storage& remote, socklen_t rlen,
                                                 const ServerTls& tls) {
  std::lock_guard lock(mu_);
  remote_addr = remote;
  remote_len = rlen;
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&local), local_len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&remote), rlen, nullptr);
  ngtcp2_cid scid;
  random_cid(scid);
  ngtcp2_settings s;
  fill_settings(s, settings, now_ns());
  ngtcp2_transport_params p;
  fill_params(p, settings);
  // A client compares this value with the destination id it first used and gives up on a mismatch,
  // so the id is taken from the header unchanged.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return std::string("creating the QUIC connection: ") + ngtcp2_strerror(rv);
  // Both ids lead to this connection: the client goes on using the id it made up, hd.dcid, until
  // it has seen the server's scid. They are stored with an explicit length because an id may
  // contain zero bytes.
  new_cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  new_cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);

  rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::string("creating the TLS session: ") + gnutls_strerror(rv);
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_set_direct(tls_, kPriorities, &err_pos)) != 0)
    return std::string("setting TLS priorities: ") + gnutls_strerror(rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return std::string("configuring the TLS session");
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.credentials->get())) != 0)
    return std::string("setting TLS credentials: ") + gnutls_strerror(rv);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : tls.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // With server precedence, the order of tls.alpn decides when the client offers several matching
  // protocols. An empty list skips the negotiation setup altogether.
  if (!protos.empty() &&
      (rv = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_SERVER_PRECEDENCE)) != 0)
    return std::string("setting ALPN: ") + gnutls_strerror(rv);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return std::nullopt;
}

// ---- receiving ----------------------------------------------------------------------------

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t len, std::uint64_t ts, Wakes& wakes) {
  std::lock_guard lock(mu_);
  // Callbacks fired by ngtcp2_conn_read_pkt find the caller's Wakes through wakes_, so the tasks
  // they wake are collected there and not in a local of the callback.
  WakesBinding bind(wakes_, wakes);
  if (closed() || !conn_) return;
  ++packets_received_;
  bytes_received_ += len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, len, ts);
  if (rv != 0) {
    handle_error_locked(rv, ts, wakes);
    return;
  }
  // This check waits until ngtcp2_conn_read_pkt has returned because it may have to write a close
  // packet, which ngtcp2 does not allow from within a callback.
  check_handshake_locked(wakes);
}

// Called after each datagram that was read without error, it acts on the first call after the
// handshake has completed. A client verifies that its one offered protocol was selected. A server
// passes itself to the driver with shared_from_this, so it must be owned by a shared_ptr. The
// state becomes Open before anyone is told, so a woken task already finds the connection open.
void ConnCore::check_handshake_locked(Wakes& wakes) {
  if (handshake_reported_ || closed() || !ngtcp2_conn_get_handshake_completed(conn_)) return;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0)
    selected_alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  if (!server && selected_alpn_ != expected_alpn_) {
    std::string reason = "the server did not select the application protocol " + expected_alpn_ +
                         (selected_alpn_.empty() ? std::string(" (it selected none)")
                                                 : " (it selected " + selected_alpn_ + ")");
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // TLS alert no_application_protocol.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
    close_with_locked(ccerr, reason, true, true, wakes);
    return;
  }
  state_.store(ConnState::Open, std::memory_order_release);
  if (server) {
    handshake_reported_ = true;
    if (!handed_out) {
      handed_out = true;
      driver->hand_out(shared_from_this(), wakes);
    }
  } else {
    report_handshake_locked(std::nullopt);
  }
}

// The first outcome wins, with nullopt meaning success. A later call, such as the one
// close_with_locked makes for a connection that was already open, does nothing.
void ConnCore::report_handshake_locked(std::optional<ConnectFailure> failure) {
  if (handshake_reported_) return;
  handshake_reported_ = true;
  if (handshake_done) {
    handshake_done->send(std::move(failure));
    handshake_done.reset();
  }
}

void ConnCore::on_timer(std::uint64_t ts) {
  // Declared before the lock and therefore destroyed after mu_ is released, so this thread no
  // longer holds the mutex when the collected wakes are let go.
  Wakes wakes;
  std::lock_guard lock(mu_);
  WakesBinding bind(wakes_, wakes);
  if (closed() || !conn_) return;
  // The deadline may have moved since the timer was set, for example because a datagram arrived,
  // so a call that comes too early does nothing.
  if (ngtcp2_conn_get_expiry(conn_) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) handle_error_locked(rv, ts, wakes);
}

// UINT64_MAX stands for no deadline, which is the answer for a closed connection or one without a
// QUIC state.
std::uint64_t ConnCore::expiry() {
  std::lock_guard lock(mu_);
  if (closed() || !conn_) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Copies received bytes into the stream's current segment and describes them by chunks that share
// its ownership, so a chunk handed to a reader keeps its memory alive. With 100 bytes left in the
// segment, 300 new bytes are split in two passes of the loop: 100 go there and 200 to the start of
// the next segment.
void ConnCore::push_chunk(StreamCore& s, std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                          Wakes& wakes) {
  std::lock_guard lock(s.rmu);
  s.buffered += len;
  while (len > 0) {
    if (!s.segment || s.segment_used == s.segment_size) {
      // A segment nobody else holds any more is taken again: fresh memory costs page faults.
      if (s.segment) {
        // Chunks may still point into the full segment, so it cannot be refilled yet. It is parked
        // for later, or let go when four are parked already; its chunks then keep it alive for as
        // long as they need it.
        if (s.spare_segments.size() < kSpareSegments) s.spare_segments.push_back(std::move(s.segment));
        s.segment.reset();
      }
      for (auto& spare : s.spare_segments) {
        // A count of 1 means that just this list holds the segment and no chunk points into it, so
        // it can be overwritten. The last entry fills the gap, as the order of the spares does not
        // matter.
        if (spare.use_count() == 1) {
          s.segment = std::move(spare);
          spare = std::move(s.spare_segments.back());
          s.spare_segments.pop_back();
          break;
        }
      }
      if (!s.segment) s.segment = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kSegmentSize]);
      s.segment_size = kSegmentSize;
      s.segment_used = 0;
    }
    std::size_t n = std::min(len, s.segment_size - s.segment_used);
    std::uint8_t* at = s.segment.get() + s.segment_used;
    std::memcpy(at, data, n);
    s.segment_used += n;
    std::shared_ptr<const void> owner(s.segment, s.segment.get());
    // Extend the newest chunk when it ends in this segment right where the new bytes start.
    if (!s.chunks.empty()) {
      StreamChunk& last = s.chunks.back();
      // The first test rules out a chunk from another segment that happens to end at the address
      // where this one begins. Growing such a chunk would give it a span across two allocations.
      if (last.data.data() >= s.segment.get() && last.data.data() + last.data.size() == at &&
          last.offset + last.data.size() == offset) {
        last.data = Bytes(owner, std::span<const std::uint8_t>(last.data.data(), last.data.size() + n));
        last.buffer = owner;
        data += n;
        len -= n;
        offset += n;
        continue;
      }
    }
    s.chunks.push_back(StreamChunk{offset, Bytes(owner, std::span<const std::uint8_t>(at, n)), owner});
    data += n;
    len -= n;
    offset += n;
  }
  // A parked reader sleeps on until the threshold it left in wanted is reached, which spares it a
  // wake per small packet.
  if (s.buffered >= s.wanted) wakes.take(s.reader);
}

// ngtcp2 delivers the data of a stream in order and without repeats. No flow control credit is
// returned at this point; that follows when read takes the bytes, so a slow reader holds the peer
// back. Data for a stream that is not in the map is ignored.
int ConnCore::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                  const std::uint8_t* data, std::size_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  stream_bytes_received_ += len;
  Wakes local;
  Wakes& wakes = wakes_ ? *wakes_ : local;
  if (len > 0) push_chunk(*s, offset, data, len, wakes);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    std::lock_guard lock(s->rmu);
    // An ending recorded earlier is kept, so a reset does not turn into a normal finish.
    if (s->end == StreamEnd::None) s->end = StreamEnd::Finished;
    wakes.take(s->reader);
  }
  // The wakes run once the callback returns; no engine lock guards a woken task's data.
  return 0;
}

// ngtcp2 refers to the queued bytes without copying them and may need them for retransmission, so
// a piece stays until its last byte is acknowledged. With pieces covering 0 to 100 and 100 to 300,
// an acknowledgement up to 150 frees the first one and keeps the second. Writers are woken on the
// same condition that write tests.
int ConnCore::cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->pieces.empty() && s->pieces.front().offset + s->pieces.front().data.size() <= s->acked)
    s->pieces.pop_front();
  if (s->end_offset - s->acked < settings.stream_send_limit && !s->writers.empty()) {
    Wakes local;
    (wakes_ ? *wakes_ : local).take_all(s->writers);
  }
  return 0;
}

int ConnCore::cb_stream_open(std::int64_t id) {
  // Streams the peer opens; ours are recorded by open_stream.
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  // The stream must be in the map before its data arrives, as cb_recv_stream_data looks it up by
  // id. incoming_ holds a second reference for accept_stream.
  auto s = std::make_shared<StreamCore>(id);
  streams_.emplace(id, s);
  incoming_.push_back(s);
  Wakes local;
  (wakes_ ? *wakes_ : local).take(acceptor_);
  return 0;
}

// Last callback for a stream. Erasing it from the map drops the engine's reference, but a task
// that holds the shared_ptr can still read the buffered chunks before it sees the end.
int ConnCore::cb_stream_close(std::int64_t id, std::uint64_t) {
  auto s = find_stream(id);
  if (!s) return 0;
  Wakes local;
  Wakes& wakes = wakes_ ? *wakes_ : local;
  {
    std::lock_guard lock(s->rmu);
    if (s->end == StreamEnd::None) {
      s->end = StreamEnd::Reset;
      s->end_text = "stream closed";
    }
    wakes.take(s->reader);
  }
  s->write_closed = true;
  wakes.take_all(s->writers);
  streams_.erase(id);
  return 0;
}

// Ends reading and writing for the application but leaves the stream in the map, where
// cb_stream_close removes it later. Buffered chunks remain readable, since read reports an end
// after the queue has run empty.
int ConnCore::cb_stream_reset(std::int64_t id) {
  auto s = find_stream(id);
  if (!s) return 0;
  Wakes local;
  Wakes& wakes = wakes_ ? *wakes_ : local;
  {
    std::lock_guard lock(s->rmu);
    if (s->end == StreamEnd::None) {
      s->end = StreamEnd::Reset;
      s->end_text = "stream reset by the peer";
    }
    wakes.take(s->reader);
  }
  s->write_closed = true;
  wakes.take_all(s->writers);
  return 0;
}

// The peer has raised the stream's limit, so write_packets may pick it again.
int ConnCore::cb_extend_stream_data(std::int64_t id) {
  if (auto s = find_stream(id)) s->blocked = false;
  return 0;
}

// Completion is noticed by check_handshake_locked once the packet has been read, so the callback
// itself has nothing to do.
int ConnCore::cb_handshake_completed() { return 0; }

// Supplies a further connection id and its stateless reset token when ngtcp2 asks for them. A
// server also records the id for take_new_cids; on a client that list stays empty.
int ConnCore::cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  std::vector<std::uint8_t> bytes(cidlen);
  gnutls_rnd(GNUTLS_RND_RANDOM, bytes.data(), bytes.size());
  ngtcp2_cid_init(cid, bytes.data(), bytes.size());
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (server) new_cids_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 0;
}

int ConnCore::cb_remove_cid(const ngtcp2_cid* cid) {
  if (server) retired_cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
  return 0;
}

// Emptying the list under the lock means that an id is returned by one call and not again by the
// next.
std::vector<std::string> ConnCore::take_new_cids() {
  std::lock_guard lock(mu_);
  return std::exchange(new_cids_, {});
}

std::vector<std::string> ConnCore::take_retired_cids() {
  std::lock_guard lock(mu_);
  return std::exchange(retired_cids_, {});
}

// ---- sending ------------------------------------------------------------------------------

void ConnCore::apply_consumed_locked() {
  // read adds to the stream's counter before it adds to the total, and here the total is taken
  // first. A total that is visible therefore has its stream amounts visible too. In the opposite
  // order a stream's credit could stay unreported until some later read.
  std::uint64_t total = consumed_unreported_.exchange(0, std::memory_order_acq_rel);
  if (total == 0) return;
  for (auto& [id, s] : streams_) {
    std::uint64_t n = s->consumed_unreported.exchange(0, std::memory_order_acq_rel);
    if (n) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  }
  // The total also covers bytes read from streams that have left the map, so their share of the
  // connection window is given back as well.
  ngtcp2_conn_extend_max_offset(conn_, total);
}

void ConnCore::advance_sent(StreamCore& s, std::uint64_t n) {
  s.sent += n;
  stream_bytes_sent_ += n;
}

// Builds a batch of packets under mu_ and sends it after releasing the lock. Another batch follows
// just when the last one held the full 64 packets, up to 16 batches per call. packet_buf_ is read
// after the unlock, so two calls for one connection must not overlap.
void ConnCore::write_packets(std::uint64_t ts) {
  for (int round = 0; round < 16; ++round) {
    std::size_t sizes[kMaxPacketsPerRound];
    std::size_t count = 0;
    std::size_t used = 0;
    {
      Wakes wakes;
      std::lock_guard lock(mu_);
      WakesBinding bind(wakes_, wakes);
      if (closed() || !conn_) return;
      apply_consumed_locked();
      const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
      const std::size_t path_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      // The send quantum limits how much may leave in one burst: 14400 bytes at 1200 per packet
      // allow 12 packets. The result is kept between 1 and 64, because sizes and packet_buf_ have
      // room for 64.
      std::size_t max_packets =
          std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / std::max<std::size_t>(path_size, 1), 1,
                                  kMaxPacketsPerRound);
      if (packet_buf_.size() < kMaxPacketsPerRound * max_size) packet_buf_.resize(kMaxPacketsPerRound * max_size);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      // Streams with data to send, in round-robin order starting after the last one served.
      std::vector<StreamCore*> ready;
      for (auto& [id, s] : streams_) {
        if (s->blocked || s->write_closed) continue;
        if (s->sent < s->end_offset || (s->fin_wanted && !s->fin_sent)) ready.push_back(s.get());
      }
      // next_ready_ is a position and not a stream id. The list is rebuilt for each batch and may
      // be shorter than before, so the position is wrapped.
      std::size_t ready_at = ready.empty() ? 0 : next_ready_ % ready.size();
      for (;;) {
        StreamCore* s = nullptr;
        while (!ready.empty()) {
          StreamCore* c = ready[ready_at % ready.size()];
          // Tested again because the previous pass may have sent the last byte, blocked the stream
          // or closed it. Such a stream leaves the list, and the next one moves into its place.
          if (!c->blocked && !c->write_closed && (c->sent < c->end_offset || (c->fin_wanted && !c->fin_sent))) {
            s = c;
            break;
          }
          ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(ready_at % ready.size()));
          if (!ready.empty()) ready_at %= ready.size();
        }
        ngtcp2_vec vec[16];
        std::size_t vcnt = 0;
        std::int64_t sid = -1;
        // This flag lets ngtcp2 keep a packet open for data of further streams, so small writes
        // can share one. When no stream is left, sid stays -1 and the call completes the packet
        // with whatever else is due, such as acknowledgements.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
          sid = s->id;
          std::uint64_t at = s->sent;
          for (auto& piece : s->pieces) {
            std::uint64_t piece_end = piece.offset + piece.data.size();
            if (piece_end <= at) continue;
            // Just the first unsent piece can have a part to skip. With sent at 150 and pieces
            // covering 0 to 100 and 100 to 300, the first is passed over and the second yields its
            // base plus 50 and a length of 150.
            std::uint64_t skip = at - piece.offset;
            vec[vcnt].base = const_cast<std::uint8_t*>(piece.data.data() + skip);
            vec[vcnt].len = piece.data.size() - skip;
            at = piece_end;
            if (++vcnt == 16) break;
          }
          // FIN may go along just when these vectors reach the end of the queue. If 16 vectors do
          // not cover all queued pieces, at stops short and FIN waits for a later pass.
          if (s->fin_wanted && at == s->end_offset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_buf_.data() + used, path_size,
                                                        &ndatalen, flags, sid, vec, vcnt, ts);
        if (nwrite < 0) {
          // The stream is out of flow control credit. It is set aside until cb_extend_stream_data
          // clears the flag, and the loop goes on with the others.
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
            s->blocked = true;
            continue;
          }
          if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s) {
            s->write_closed = true;
            wakes.take_all(s->writers);
            continue;
          }
          // The packet is still open, so used stays as it is and the next call continues in the
          // same place. Moving on in the buffer here would break the packet under construction.
          if (nwrite == NGTCP2_ERR_WRITE_MORE) {
            if (s && ndatalen >= 0) {
              advance_sent(*s, static_cast<std::uint64_t>(ndatalen));
              // ngtcp2 may take fewer bytes than it was offered and then leaves FIN out, so
              // fin_sent is set just when the end was really reached. A FIN without data reports a
              // length of 0 and passes this test too.
              if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end_offset) s->fin_sent = true;
              ++ready_at;
            }
            continue;
          }
          handle_error_locked(static_cast<int>(nwrite), ts, wakes);
          break;
        }
        if (s && ndatalen >= 0) {
          advance_sent(*s, static_cast<std::uint64_t>(ndatalen));
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end_offset) s->fin_sent = true;
          ++ready_at;
        }
        // Zero means that nothing is due now or that congestion control forbids sending.
        if (nwrite == 0) break;
        sizes[count++] = static_cast<std::size_t>(nwrite);
        used += static_cast<std::size_t>(nwrite);
        if (count == max_packets) break;
      }
      next_ready_ = ready_at;
      // Marks the end of the burst for ngtcp2, which derives from it how long pacing has to delay
      // the next one.
      if (conn_ && !closed()) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      packets_sent_ += count;
      bytes_sent_ += used;
    }
    if (count == 0) return;
    driver->send(remote_addr, remote_len, packet_buf_.data(), sizes, count);
    if (count < kMaxPacketsPerRound) return;
  }
}

// ---- closing ------------------------------------------------------------------------------

void ConnCore::fail_all_locked(StreamEnd end, const std::string& text, Wakes& wakes) {
  // The streams stay in the map and their buffered chunks stay readable; a reader gets this end
  // and text after taking them. Writers fail at once because write_closed is set.
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s->rmu);
      if (s->end == StreamEnd::None || s->end == StreamEnd::Finished) {
        s->end = end;
        s->end_text = text;
      }
      wakes.take(s->reader);
    }
    s->write_closed = true;
    wakes.take_all(s->writers);
  }
  wakes.take(acceptor_);
  wakes.take_all(close_waiters_);
}

// The order matters. The close packet is written while the connection is still usable, then reason
// and state are stored, and the waiting tasks are woken last. A task that ran before the state was
// Closed would park again, with no later close to wake it.
void ConnCore::close_with_locked(const ngtcp2_connection_close_error& ccerr, const std::string& reason, bool crypto,
                                 bool send, Wakes& wakes) {
  // The first close wins, so a recorded reason is not replaced by a later one.
  if (closed()) return;
  // In the draining period QUIC forbids sending, and in the closing period a close packet has been
  // written already.
  if (send && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
    if (n > 0) {
      std::size_t size = static_cast<std::size_t>(n);
      driver->send(remote_addr, remote_len, buf.data(), &size, 1);
    }
  }
  close_reason_ = reason;
  close_crypto_ = crypto;
  state_.store(ConnState::Closed, std::memory_order_release);
  fail_all_locked(crypto ? StreamEnd::Crypto : StreamEnd::ConnectionLost, reason, wakes);
  ConnectFailure failure{ConnectFailure::Stage::Handshake, reason, crypto};
  report_handshake_locked(std::move(failure));
}

std::string ConnCore::describe_peer_close_locked() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason = reason_text(ccerr.reason, ccerr.reasonlen);
  std::string out;
  // Transport codes from 0x100 to 0x1ff carry a TLS alert in their low byte, so 0x178 is printed
  // as TLS alert 120. Application codes are a separate number space and are printed unchanged.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    out = "closed by the peer with application code " + std::to_string(ccerr.error_code);
  } else if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff) {
    out = "closed by the peer with TLS alert " + std::to_string(ccerr.error_code - 0x100);
  } else {
    out = "closed by the peer with transport code " + std::to_string(ccerr.error_code);
  }
  if (!reason.empty()) out += ": " + reason;
  return out;
}

// A certificate problem is reported first, since it says more than the general TLS error. GnuTLS
// allocates the printed text for the caller, who has to release it with gnutls_free.
std::string ConnCore::tls_failure_locked() {
  unsigned status = tls_ ? gnutls_session_get_verify_cert_status(tls_) : 0;
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": " + std::string(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return text;
  }
  int err = conn_ ? ngtcp2_conn_get_tls_error(conn_) : 0;
  return std::string("TLS handshake failed") + (err ? std::string(": ") + gnutls_strerror(err) : std::string());
}

// Maps an ngtcp2 error to a close of the whole connection. Nothing is sent when the peer has
// closed, a timeout has run out or ngtcp2 asks to drop the connection, while TLS and protocol
// failures are announced to the peer. The default case closes too, so a caller must first sort out
// codes that concern a single stream, as write_packets does.
void ConnCore::handle_error_locked(int rv, std::uint64_t, Wakes& wakes) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      bool crypto = false;
      ngtcp2_connection_close_error peer;
      ngtcp2_connection_close_error_default(&peer);
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      // A TLS alert from the peer marks the close as cryptographic, so streams end with
      // StreamEnd::Crypto and not with ConnectionLost.
      if (peer.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && peer.error_code >= 0x100 &&
          peer.error_code <= 0x1ff)
        crypto = true;
      close_with_locked(ccerr, describe_peer_close_locked(), crypto, false, wakes);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      close_with_locked(ccerr, "idle timeout: nothing received from the peer", false, false, wakes);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_with_locked(ccerr, "handshake timed out", false, false, wakes);
      return;
    case NGTCP2_ERR_DROP_CONN:
      close_with_locked(ccerr, "connection dropped", false, false, wakes);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      close_with_locked(ccerr, tls_failure_locked(), true, true, wakes);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_with_locked(ccerr, std::string("QUIC protocol failure: ") + ngtcp2_strerror(rv), false, true, wakes);
      return;
  }
}

void ConnCore::close_local(std::uint64_t code, const std::string& reason) {
  {
    Wakes wakes;
    std::lock_guard lock(mu_);
    WakesBinding bind(wakes_, wakes);
    if (closed()) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    close_with_locked(ccerr, "closed locally with application code " + std::to_string(code) + ": " + reason, false,
                      conn_ != nullptr, wakes);
  }
  // By now the close packet has been handed to the driver and expiry returns UINT64_MAX. The wake,
  // made outside the lock, lets the driver take note of the change.
  driver->wake();
}

// Closes without telling the peer, as no close packet is written. On a connection that is already
// closed it changes nothing.
void ConnCore::mark_lost(const std::string& reason) {
  Wakes wakes;
  std::lock_guard lock(mu_);
  WakesBinding bind(wakes_, wakes);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  close_with_locked(ccerr, reason, false, false, wakes);
}

std::optional<std::string> ConnCore::close_reason() const {
  std::lock_guard lock(mu_);
  if (!closed()) return std::nullopt;
  return close_reason_;
}

// Empty until check_handshake_locked has read the negotiated protocol.
std::string ConnCore::alpn() const {
  std::lock_guard lock(mu_);
  return selected_alpn_;
}

// Packet and byte counts refer to whole datagrams. Stream bytes count the payload once, without
// headers or retransmissions. The round trip time is converted from nanoseconds, so 1250000 is
// shown as 1250us.
std::string ConnCore::stats() const {
  std::lock_guard lock(mu_);
  std::string out = "packets sent " + std::to_string(packets_sent_) + " (" + std::to_string(bytes_sent_) +
                    " bytes), received " + std::to_string(packets_received_) + " (" +
                    std::to_string(bytes_received_) + " bytes); stream bytes sent " +
                    std::to_string(stream_bytes_sent_) + ", received " + std::to_string(stream_bytes_received_);
  if (conn_) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    out += "; smoothed rtt " + std::to_string(st.smoothed_rtt / NGTCP2_MICROSECONDS) + "us, cwnd " +
           std::to_string(st.cwnd) + ", in flight " + std::to_string(st.bytes_in_flight) + ", pto count " +
           std::to_string(st.pto_count);
  }
  return out;
}

// ---- application side ---------------------------------------------------------------------

std::shared_ptr<StreamCore> ConnCore::open_stream(std::string& error) {
  std::shared_ptr<StreamCore> s;
  {
    std::lock_guard lock(mu_);
    if (closed()) {
      error = "the connection is closed: " + close_reason_;
      return nullptr;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) {
      error = rv == NGTCP2_ERR_STREAM_ID_BLOCKED ? "the peer allows no further streams"
                                                 : std::string("opening a stream: ") + ngtcp2_strerror(rv);
      return nullptr;
    }
    s = std::make_shared<StreamCore>(id);
    // Opening a stream sends nothing by itself, so the driver is not woken here. The peer learns
    // of the stream through the first write or finish.
    streams_.emplace(id, s);
  }
  return s;
}

namespace {

// Parks the task until the stream holds `wanted` bytes or has an end.
struct ParkReader {
  StreamCore* s;
  std::size_t wanted;
  rt::detail::TaskCore* waiting = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore* me = rt::detail::suspending_task(at);
    std::lock_guard lock(s->rmu);
    // read has tested this already but released rmu since then. Testing again under the lock that
    // push_chunk and the end markers take means that no wake is lost in between. Returning false
    // lets the task go on without parking.
    if (s->buffered >= wanted || s->end != StreamEnd::None) return false;
    s->wanted = wanted;
    s->reader = me;
    waiting = me;
    return true;
  }
  void await_resume() noexcept { waiting = nullptr; }
  ~ParkReader() {
    // waiting is still set if the coroutine is destroyed while parked. The slot is then cleared,
    // so that nobody wakes a task that has stopped waiting.
    if (!waiting) return;
    std::lock_guard lock(s->rmu);
    if (s->reader == waiting) s->reader = nullptr;
  }
};

// Parks the task until `ready` holds (checked under the lock) or it is woken from a list.
template <class Ready>
struct ParkInList {
  std::mutex& mu;
  std::vector<rt::detail::TaskCore*>& list;
  Ready ready;
  rt::detail::TaskCore* waiting = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore* me = rt::detail::suspending_task(at);
    std::lock_guard lock(mu);
    if (ready()) return false;
    list.push_back(me);
    waiting = me;
    return true;
  }
  void await_resume() noexcept { waiting = nullptr; }
  ~ParkInList() {
    if (!waiting) return;
    std::lock_guard lock(mu);
    // A waker may have taken the whole list already, so not finding the entry is normal.
    auto it = std::find(list.begin(), list.end(), waiting);
    if (it != list.end()) list.erase(it);
  }
};
template <class Ready>
ParkInList(std::mutex&, std::vector<rt::detail::TaskCore*>&, Ready) -> ParkInList<Ready>;

// Works like ParkInList but with a single slot. A second task that parks replaces the first, so
// one task at a time may wait here.
struct ParkOne {
  std::mutex& mu;
  rt::detail::TaskCore*& slot;
  std::function<bool()> ready;
  rt::detail::TaskCore* waiting = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore* me = rt::detail::suspending_task(at);
    std::lock_guard lock(mu);
    if (ready()) return false;
    slot = me;
    waiting = me;
    return true;
  }
  void await_resume() noexcept { waiting = nullptr; }
  ~ParkOne() {
    if (!waiting) return;
    std::lock_guard lock(mu);
    if (slot == waiting) slot = nullptr;
  }
};

}  // namespace

// at_least decides when the task goes on and not how much it gets. With 1000 wanted and chunks of
// 600 and 400 buffered, the call returns the 600; a further call for 1000 then waits, as 400 are
// left. Once the stream has an end, the remaining chunks are given out whatever their size, and
// after them the end with its text.
rt::Task<ReadOutcome> ConnCore::read(std::shared_ptr<StreamCore> s, std::size_t at_least) {
  // Bytes held back for a reader count against the windows: a reader waiting for more than a
  // fair share of them could wait for bytes the peer may not send.
  const std::size_t wanted = std::clamp<std::size_t>(
      at_least, 1,
      std::max<std::uint64_t>(1, std::min(settings.stream_window / 4,
                                          settings.connection_window / (2 * std::max<std::uint64_t>(
                                                                                1, settings.max_bidi_streams)))));
  // With a stream window of 8 MiB, a connection window of 32 MiB and 16 streams, wanted is capped
  // at 1 MiB, the smaller of 2 MiB and 1 MiB. An at_least of 0 counts as 1.
  for (;;) {
    {
      std::unique_lock lock(s->rmu);
      if (!s->chunks.empty() && (s->buffered >= wanted || s->end != StreamEnd::None)) {
        ReadOutcome out;
        out.chunk = std::move(s->chunks.front());
        s->chunks.pop_front();
        s->buffered -= out.chunk->data.size();
        lock.unlock();
        std::uint64_t n = out.chunk->data.size();
        // The stream's counter has to be raised before the total, as apply_consumed_locked relies
        // on that order.
        s->consumed_unreported.fetch_add(n, std::memory_order_acq_rel);
        std::uint64_t pending = consumed_unreported_.fetch_add(n, std::memory_order_acq_rel) + n;
        // The driver hands out new credit with its next packets, and the QUIC library sends an
        // update only once half a window was read: the driver is woken for it each time an
        // eighth of the smaller window was read since it last looked, which keeps the credit
        // it knows of within an eighth of a window of what was read. Waking it for every
        // reply a reader takes would cost a wake and a round of the driver each, for nothing.
        if (pending >= std::min(settings.stream_window, settings.connection_window) / 8) driver->wake();
        co_return out;
      }
      if (s->chunks.empty() && s->end != StreamEnd::None) {
        ReadOutcome out;
        out.end = s->end;
        out.error = s->end_text;
        co_return out;
      }
    }
    co_await ParkReader{s.get(), wanted};
  }
}

// Success means that the pieces are queued, not that they were delivered. The limit is tested
// before the whole batch is added, so one call can exceed it: with a limit of 1000 and 999 bytes
// unacknowledged, a batch of 5000 still goes in and leaves 5999 outstanding.
rt::Task<drav_base::Result<void, WriteFailure>> ConnCore::write(std::shared_ptr<StreamCore> s,
                                                                std::vector<Bytes> pieces) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed()) co_return drav_base::Err(WriteFailure::ConnectionLost);
      if (s->write_closed) co_return drav_base::Err(WriteFailure::StreamClosed);
      if (s->end_offset - s->acked < settings.stream_send_limit) {
        // Offsets are assigned back to back under one hold of mu_, so batches from two tasks do
        // not mix. They have to be contiguous because write_packets and cb_acked find their place
        // by offset.
        for (auto& p : pieces) {
          if (p.empty()) continue;
          std::uint64_t at = s->end_offset;
          s->end_offset += p.size();
          s->pieces.push_back(SendPiece{at, std::move(p)});
        }
        break;
      }
    }
    StreamCore* raw = s.get();
    const std::uint64_t limit = settings.stream_send_limit;
    // After the wake the loop tests everything again, since another writer woken at the same time
    // may have used up the room.
    co_await ParkInList{mu_, s->writers,
                        [this, raw, limit] { return closed() || raw->write_closed || raw->end_offset - raw->acked < limit; }};
  }
  driver->wake();
  co_return drav_base::Result<void, WriteFailure>{};
}

// FIN goes out after the bytes queued so far, so finish may directly follow a write. If nothing
// was written, the stream ends at offset 0.
void ConnCore::finish(const std::shared_ptr<StreamCore>& s) {
  {
    std::lock_guard lock(mu_);
    s->fin_wanted = true;
  }
  driver->wake();
}

// Streams that arrived before a close are still handed out. nullopt follows when the queue is
// empty and the connection is closed.
rt::Task<std::optional<std::shared_ptr<StreamCore>>> ConnCore::accept_stream() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!incoming_.empty()) {
        auto s = std::move(incoming_.front());
        incoming_.pop_front();
        co_return s;
      }
      if (closed()) co_return std::nullopt;
    }
    co_await ParkOne{mu_, acceptor_, [this] { return !incoming_.empty() || closed(); }};
  }
}

// closed() is first tested without mu_ and then again by ParkInList under mu_, which is held
// whenever the state changes, so a close in between is not missed. On a closed connection the task
// finishes without parking.
rt::Task<void> ConnCore::wait_closed() {
  while (!closed()) co_await ParkInList{mu_, close_waiters_, [this] { return closed(); }};
}

}  // namespace drav_transport::quic::engine::detail
