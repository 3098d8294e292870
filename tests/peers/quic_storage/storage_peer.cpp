/*
 * Serves storage commands over QUIC from two local stores and spoils chosen replies on demand.
 * start() spawns an accept loop, which spawns a coroutine per connection, which in turn spawns one
 * per stream. A stream coroutine cuts its bytes into header and payload, lets execute() answer,
 * applies at most one fault and writes the reply. They all share one State through a shared_ptr,
 * so sessions, faults and counters outlive the listener and survive a restart. Apart from
 * Authorize, a command needs a session that Authorize opened earlier. stop() closes the listener
 * before it deals with the accept loop.
 */
#include "storage_peer.h"

#include <cstring>
#include <deque>
#include <stdexcept>

#include <gnutls/gnutls.h>

#include "drav_base/runtime/join_set.h"

namespace quic_peer {

namespace rt = drav_base::runtime;
namespace engine = drav_transport::quic::engine;
namespace q = drav_transport::quic;
using drav_base::Bytes;

// Shared by the StoragePeer and its coroutines. mu guards the faults, sessions, session counter
// and statistics. The two store pointers are set before the first start() and not reassigned, so
// they are read without the lock.
struct StoragePeer::State {
  std::mutex mu;
  std::vector<FaultRule> faults;
  std::map<std::uint32_t, drav_base::Context> sessions;
  std::uint32_t next_session = 1;
  PeerStats stats;
  std::set<std::string> tokens;
  std::shared_ptr<drav_storage::local::LocalImmutableStore> store;
  std::shared_ptr<drav_storage::local::LocalMutableStore> records;

  // Picks the first rule, in the order added, that still has hits left and matches the command. A
  // rule with count 2 hits two commands, then stays in the list at 0 and is skipped. A negative
  // count is not decremented, so -1 hits until the faults are cleared. The rule is returned as a
  // copy, usable after the lock is gone.
  std::optional<FaultRule> take_fault(std::uint8_t cmd) {
    std::lock_guard lock(mu);
    for (auto& f : faults) {
      if (f.count == 0) continue;
      if (f.cmd && *f.cmd != cmd) continue;
      if (f.count > 0) --f.count;
      return f;
    }
    return std::nullopt;
  }
};

namespace {

// Bytes received on a stream and not yet parsed.
class ChunkQueue {
 public:
  // Keeps empty chunks out, so a nonzero size_ means the front chunk has bytes to give.
  void push(engine::StreamChunk c) {
    if (c.data.empty()) return;
    size_ += c.data.size();
    chunks_.push_back(std::move(c));
  }
  std::size_t size() const { return size_; }
  // Takes n bytes: a view when they lie in one run of one receive buffer, else a copy.
  Bytes take(std::size_t n) {
    // Must come first: with nothing queued there is no front chunk to look at. Callers check
    // size() before asking for more than zero bytes.
    if (n == 0) return Bytes();
    if (chunks_.front().data.size() >= n) {
      Bytes out = chunks_.front().data.slice(0, n);
      drop(n);
      return out;
    }
    // Counts how far the bytes run on without a gap across chunks of one receive buffer. With
    // adjacent chunks of 10 and 30 bytes, take(24) reaches run 40 and returns a view of 24; drop()
    // then removes the first chunk and cuts 14 bytes off the second, leaving 16.
    const std::uint8_t* start = chunks_.front().data.data();
    std::shared_ptr<const void> buffer = chunks_.front().buffer;
    std::size_t run = 0;
    for (auto& c : chunks_) {
      if (c.buffer != buffer || c.data.data() != start + run) break;
      run += c.data.size();
      if (run >= n) break;
    }
    // Without an owning buffer a view across chunks would have nothing to keep its memory alive,
    // so that case falls through to the copy.
    if (run >= n && buffer) {
      Bytes out(buffer, std::span<const std::uint8_t>(start, n));
      drop(n);
      return out;
    }
    std::vector<std::uint8_t> out(n);
    std::size_t at = 0;
    while (at < n) {
      // This reference points into the front chunk, which drop(k) may remove, so it is fetched
      // anew on each round.
      Bytes& f = chunks_.front().data;
      std::size_t k = std::min(n - at, f.size());
      std::memcpy(out.data() + at, f.data(), k);
      at += k;
      drop(k);
    }
    return Bytes(std::move(out));
  }

 private:
  // Needs n to be at most size_: the subtraction is unsigned and would wrap, and the loop would
  // run past the last chunk.
  void drop(std::size_t n) {
    size_ -= n;
    while (n > 0) {
      Bytes& f = chunks_.front().data;
      if (f.size() <= n) {
        n -= f.size();
        chunks_.pop_front();
      } else {
        f = f.slice(n, f.size() - n);
        n = 0;
      }
    }
  }
  std::deque<engine::StreamChunk> chunks_;
  std::size_t size_ = 0;
};

Bytes header_bytes(const q::CommandHeader& h) {
  std::vector<std::uint8_t> b(h.size());
  h.encode(b.data());
  return Bytes(std::move(b));
}

// Either an error with a status or a success with a payload. The payload stays in parts, so
// fragment data from the store can be sent behind its record without joining the two.
struct Answer {
  bool error = false;
  std::uint32_t status = 0;
  std::vector<Bytes> payload;
};

Answer status(std::uint32_t code) { return Answer{true, code, {}}; }
Answer ok(std::vector<Bytes> payload = {}) { return Answer{false, 0, std::move(payload)}; }
// Copies the bytes, because callers pass arrays on their own stack that are gone before the reply
// is written.
Bytes small(const std::uint8_t* p, std::size_t n) { return Bytes::copy_of(std::span<const std::uint8_t>(p, n)); }

// The fragment record as the client sent it: the local store keeps bits of its own above
// the low 16.
Bytes record_of(drav_base::Fragment f) {
  f.flags &= 0xFFFFu;
  std::uint8_t rec[16];
  q::encode_fragment(f, rec);
  return small(rec, 16);
}

// Runs one command against the stores and returns its answer without touching the connection.
// Payload lengths are checked before any fixed offset is read; a wrong length gives status 1, or
// STATUS_NOT_AUTHORIZED for a session start.
Answer execute(StoragePeer::State& st, const q::CommandHeader& h, const Bytes& payload) {
  using q::Command;
  const std::uint8_t* p = payload.data();
  const std::size_t n = payload.size();
  auto cmd = static_cast<Command>(h.cmd);
  // Handled before the session lookup, since a client starting a session has none yet. A first
  // byte of 1 stops the session named in the header; an id that is not open still gets ok but is
  // not counted.
  if (cmd == Command::Authorize) {
    if (n >= 1 && p[0] == 1) {
      std::lock_guard lock(st.mu);
      if (st.sessions.erase(h.session_id)) ++st.stats.sessions_stopped;
      return ok();
    }
    // A start holds a zero byte, 16 bytes of context, a name length byte, the name, a two-byte
    // token length and the token, so 20 bytes besides name and token. With a name of 5 and a token
    // of 10, the token length sits at 23, the token at 25, and the total must be exactly 35.
    if (n < 20 || p[0] != 0) return status(q::STATUS_NOT_AUTHORIZED);
    std::size_t name_len = p[17];
    if (n < 20 + name_len) return status(q::STATUS_NOT_AUTHORIZED);
    std::size_t token_len = q::get_u16(p + 18 + name_len);
    if (n != 20 + name_len + token_len) return status(q::STATUS_NOT_AUTHORIZED);
    std::string token(reinterpret_cast<const char*>(p + 20 + name_len), token_len);
    std::lock_guard lock(st.mu);
    if (!st.tokens.empty() && !st.tokens.count(token)) return status(q::STATUS_NOT_AUTHORIZED);
    std::uint32_t id = st.next_session++;
    st.sessions[id] = drav_base::Context::from_bytes(std::span<const std::uint8_t>(p + 1, 16));
    ++st.stats.sessions_started;
    std::uint8_t out[4];
    q::put_u32(out, id);
    return ok({small(out, 4)});
  }
  // The partition is copied out under the lock, so the store calls below run without holding it. A
  // session stopped meanwhile does not disturb a command already past this point.
  drav_base::Context partition;
  {
    std::lock_guard lock(st.mu);
    auto it = st.sessions.find(h.session_id);
    if (it == st.sessions.end()) return status(q::STATUS_NOT_AUTHORIZED);
    partition = it->second;
  }
  auto address_at = [&](std::size_t off) { return drav_base::Address::from_bytes(payload.span().subspan(off, 48)); };
  auto hash_at = [&](std::size_t off) { return drav_base::Hash::from_bytes(payload.span().subspan(off, 32)); };
  using drav_storage::StoreMatch;
  switch (cmd) {
    case Command::Get: {
      if (n != 48) return status(1);
      auto got = st.store->get(partition, address_at(0), StoreMatch::MatchFull);
      if (!got) return status(q::STATUS_NOT_FOUND);
      return ok({record_of(got.value().first), got.value().second});
    }
    case Command::GetMetadata: {
      if (n != 48) return status(1);
      auto got = st.store->query(partition, address_at(0), StoreMatch::MatchFull);
      if (!got) return status(q::STATUS_NOT_FOUND);
      return ok({record_of(got.value().first)});
    }
    case Command::Put: {
      // The payload is a 48-byte address, a 16-byte fragment record and the data. For 100 bytes of
      // data n is 164, and the record must announce 100 too. The check for 64 also keeps n - 64
      // from wrapping.
      if (n < 64) return status(1);
      auto address = address_at(0);
      drav_base::Fragment f = q::decode_fragment(p + 48);
      if (f.size_payload > q::FRAGMENT_SIZE_THRESHOLD) return status(q::STATUS_OVERSIZED);
      if (n - 64 != f.size_payload) return status(1);
      // Asked before the put, because afterwards the fragment would be found either way and new
      // and repeated puts could not be told apart.
      auto had = st.store->exist(partition, address, StoreMatch::MatchFull);
      bool existed = had && had.value() == StoreMatch::MatchFull;
      auto put = st.store->put(partition, address, f, payload.slice(64, n - 64), false);
      if (!put) return status(1);
      std::lock_guard lock(st.mu);
      ++(existed ? st.stats.puts_repeated : st.stats.puts_new);
      return ok();
    }
    case Command::Query: {
      // Any whole number of 48-byte addresses is taken, none included. The answer carries one
      // match byte per result, so 96 bytes ask about two addresses.
      if (n % 48 != 0) return status(1);
      std::vector<drav_base::Address> addrs;
      for (std::size_t off = 0; off < n; off += 48) addrs.push_back(address_at(off));
      auto found = st.store->exist_batch(partition, addrs, StoreMatch::MatchFull);
      if (!found) return status(1);
      std::vector<std::uint8_t> out;
      for (auto m : found.value()) out.push_back(static_cast<std::uint8_t>(m));
      return ok({Bytes(std::move(out))});
    }
    case Command::Verify: {
      if (n != 49) return status(1);
      auto got = st.store->exist(partition, address_at(0), StoreMatch::MatchFull);
      // Answers from presence alone: two zero bytes when the store holds the fragment,
      // STATUS_NOT_FOUND otherwise.
      if (!got || got.value() == StoreMatch::MatchNone) return status(q::STATUS_NOT_FOUND);
      std::uint8_t out[2] = {0, 0};
      return ok({small(out, 2)});
    }
    case Command::Copy: {
      // 16 bytes of source context, a 48-byte address at 16 and 16 bytes of target context at 64.
      // The source comes from the payload, while the partition is that of the session.
      if (n != 80) return status(1);
      auto source = drav_base::Context::from_bytes(payload.span().subspan(0, 16));
      auto target = drav_base::Context::from_bytes(payload.span().subspan(64, 16));
      auto copied = st.store->copy(source, address_at(16), partition, target, false);
      if (!copied) return status(q::STATUS_NOT_FOUND);
      return ok();
    }
    case Command::MutableLoad: {
      if (n != 33) return status(1);
      auto v = st.records->load(partition, hash_at(0), p[32]);
      if (!v) return status(q::STATUS_NOT_FOUND);
      return ok({small(v.value().bytes.data(), 32)});
    }
    case Command::MutableStore: {
      if (n != 65) return status(1);
      auto r = st.records->store(partition, hash_at(0), hash_at(32), p[64]);
      if (!r) return status(1);
      return ok();
    }
    case Command::MutableCas: {
      // Three 32-byte hashes, key, expected and new, then one byte handed on to the store. If the
      // result equals the expected hash the swap took place and the new hash is answered;
      // otherwise the result itself tells the client what stood in its way.
      if (n != 97) return status(1);
      auto r = st.records->compare_and_swap(partition, hash_at(0), hash_at(32), hash_at(64), p[96]);
      if (!r) return status(1);
      // The value the record holds now.
      drav_base::Hash now = r.value() == hash_at(32) ? hash_at(64) : r.value();
      return ok({small(now.bytes.data(), 32)});
    }
    default:
      return status(1);
  }
}

// False only for OversizedHeader, whose announced size has to survive the step that fills in the
// real one.
bool fault_size_untouched(const std::optional<FaultRule>& fault) {
  return !fault || fault->fault != Fault::OversizedHeader;
}

// Handles the commands of one stream strictly in turn, awaiting each write before parsing the next
// command, so replies leave in the order of the requests. It ends when a read yields no chunk, a
// write fails or a fault drops the connection.
rt::Task<void> serve_stream(std::shared_ptr<StoragePeer::State> st, std::shared_ptr<engine::Connection> conn,
                            std::shared_ptr<engine::Stream> s) {
  ChunkQueue queue;
  std::optional<q::CommandHeader> header;
  for (;;) {
    // Woken once the command being read is complete rather than for every datagram.
    const std::size_t want = header ? header->size_or_status : q::CommandHeader::kV4Size;
    engine::ReadOutcome r = co_await s->read(want > queue.size() ? want - queue.size() : 1);
    if (!r.chunk) co_return;
    queue.push(std::move(*r.chunk));
    // One read may complete several commands, so parsing goes on until bytes run short. A header
    // already decoded is kept across reads while its payload is still arriving.
    for (;;) {
      if (!header) {
        if (queue.size() < q::CommandHeader::kV4Size) break;
        Bytes hb = queue.take(q::CommandHeader::kV4Size);
        header = q::CommandHeader::decode(hb.data(), true);
      }
      if (queue.size() < header->size_or_status) break;
      Bytes payload = queue.take(header->size_or_status);
      q::CommandHeader h = *header;
      header.reset();
      {
        // Counted before a fault is chosen, so dropped and stalled commands show up in the
        // statistics as well.
        std::lock_guard lock(st->mu);
        ++st->stats.commands;
        ++st->stats.by_command[h.cmd];
      }
      std::optional<FaultRule> fault = st->take_fault(h.cmd);
      if (fault && fault->fault == Fault::DropConnection) {
        conn->close(0, "dropped by the storage peer");
        co_return;
      }
      // Dropping and stalling skip execute(), so the stores stay as they were. The remaining
      // faults act after it: a put whose reply is spoiled has still been carried out.
      if (fault && fault->fault == Fault::Stall) continue;
      Answer a = execute(*st, h, payload);
      q::CommandHeader reply{h.cmd, a.error, a.status, h.command_id, h.session_id, true};
      if (fault) {
        switch (fault->fault) {
          case Fault::ShortPayload:
            // Only the payload is cut here. The size is computed further down from what is left,
            // so the message stays well framed and is just one byte short for its command.
            if (!a.error && !a.payload.empty() && !a.payload.back().empty()) {
              Bytes& last = a.payload.back();
              last = last.slice(0, last.size() - 1);
            }
            break;
          case Fault::LongPayload:
            if (!a.error) a.payload.push_back(Bytes(std::vector<std::uint8_t>{0xAB}));
            break;
          case Fault::OversizedHeader:
            a = ok();
            reply.error = false;
            reply.size_or_status = q::MAX_MESSAGE_SIZE + 1;
            break;
          case Fault::DamagedFragment:
            // Only a first part of 16 bytes, the length of a fragment record, is altered. The
            // change is made in a copy, which then replaces that part.
            if (!a.error && !a.payload.empty() && a.payload.front().size() == 16) {
              std::vector<std::uint8_t> rec(a.payload.front().data(), a.payload.front().data() + 16);
              rec[0] |= 0x3;  // fragmented and compressed at once
              a.payload.front() = Bytes(std::move(rec));
            }
            break;
          case Fault::UnknownStatus:
          case Fault::Status:
            a = status(fault->status);
            reply.error = true;
            reply.size_or_status = fault->status;
            break;
          case Fault::ZeroCommandId:
            reply.command_id = 0;
            break;
          case Fault::UnknownCommandId:
            // Command 7, for example, is answered as 100007.
            reply.command_id = h.command_id + 100000;
            break;
          case Fault::EmptyReply:
            a = ok();
            reply.error = false;
            break;
          default:
            break;
        }
      }
      // The header field holds the status in an error reply and the payload size otherwise, so the
      // size is filled in only for successes, after the faults have changed the payload.
      if (!reply.error && fault_size_untouched(fault)) {
        std::size_t size = 0;
        for (auto& b : a.payload) size += b.size();
        reply.size_or_status = static_cast<std::uint32_t>(size);
      }
      std::vector<Bytes> out;
      out.push_back(header_bytes(reply));
      if (!reply.error)
        for (auto& b : a.payload) out.push_back(std::move(b));
      auto writing = s->write(std::move(out));
      auto written = co_await std::move(writing);
      if (!written) co_return;
    }
  }
}

}  // namespace

namespace {

rt::Task<void> serve_connection(std::shared_ptr<StoragePeer::State> st, std::shared_ptr<engine::Connection> conn) {
  {
    std::lock_guard lock(st->mu);
    ++st->stats.connections;
  }
  rt::JoinSet<void> streams;
  for (;;) {
    auto s = co_await conn->accept_stream();
    if (!s) break;
    streams.spawn(serve_stream(st, conn, std::move(*s)));
  }
  // No more streams are coming, but those already spawned may still be running. Waiting for them
  // keeps their JoinSet alive until the last has ended.
  for (;;) {
    auto next = co_await streams.join_next();
    if (!next) break;
  }
}

// Returns only after its connections have finished, so waiting for this one task waits for all the
// serving below it.
rt::Task<void> accept_loop(std::shared_ptr<StoragePeer::State> st, std::shared_ptr<engine::Listener> listener) {
  rt::JoinSet<void> conns;
  for (;;) {
    auto c = co_await listener->accept();
    if (!c) break;
    conns.spawn(serve_connection(st, std::move(*c)));
  }
  for (;;) {
    auto next = co_await conns.join_next();
    if (!next) break;
  }
}

}  // namespace

engine::TransportSettings StoragePeer::default_settings() {
  engine::TransportSettings s;
  s.max_bidi_streams = 16;
  // The server side's own choice: it answers in bursts, which CUBIC follows better here.
  s.cubic = true;
  // The connection window is 32 MiB and the stream window 12 MiB. Two streams can fill theirs at
  // once with 24 MiB; a third would need 36 and meets the connection limit first.
  s.connection_window = 32u << 20;
  s.stream_window = 12u << 20;
  return s;
}

// The stores are opened and handed to the state before start(), because the accept loop may serve
// a client as soon as it is spawned. A store that does not open ends construction with an
// exception.
StoragePeer::StoragePeer(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  drav_storage::local::ImmutableStoreOptions store_options;
  store_options.flush_delay_secs = 1;
  auto store = drav_storage::local::LocalImmutableStore::open(options_.store_dir, store_options);
  if (!store) throw std::runtime_error("opening the peer's immutable store failed");
  store_ = store.value();
  auto records = drav_storage::local::LocalMutableStore::open(options_.store_dir, 1, 1, 1000);
  if (!records) throw std::runtime_error("opening the peer's mutable store failed");
  records_ = records.value();
  state_->store = store_;
  state_->records = records_;
  state_->tokens = options_.tokens;
  port_ = options_.port;
  start();
}

StoragePeer::~StoragePeer() { stop(); }

// Expects the peer to be stopped, since it replaces listener_ and acceptor_. The certificate and
// key are read from their files on every start.
void StoragePeer::start() {
  auto creds = std::make_shared<engine::TlsCredentials>();
  int rv = gnutls_certificate_set_x509_key_file(creds->get(), options_.certificate.c_str(), options_.key.c_str(),
                                                GNUTLS_X509_FMT_PEM);
  if (rv < 0) throw std::runtime_error(std::string("loading the peer's certificate: ") + gnutls_strerror(rv));
  auto bound = engine::Listener::bind(options_.host, port_, engine::ServerTls{creds, options_.alpn}, options_.settings);
  if (!bound) throw std::runtime_error("binding the storage peer: " + bound.error());
  listener_ = bound.value();
  // With port 0 the system picks one. Storing the real port makes url() correct and lets a later
  // start() bind the same port again.
  port_ = listener_->port();
  acceptor_.emplace(rt::spawn(accept_loop(state_, listener_)));
}

// Does nothing when already stopped, so the destructor may follow an explicit stop().
void StoragePeer::stop() {
  if (!listener_) return;
  listener_->close("storage peer stopping");
  listener_.reset();
  if (acceptor_) {
    auto handle = std::move(*acceptor_);
    acceptor_.reset();
    // Inside the runtime, blocking could hold up the very thread the tasks need, so the accept
    // loop is aborted without waiting. Outside it, the call returns once the loop has finished.
    // Exceptions are swallowed because the destructor comes through here.
    if (rt::Runtime::current()) {
      handle.abort();
    } else {
      try {
        rt::block_on(std::move(handle));
      } catch (...) {
      }
    }
  }
}

void StoragePeer::restart() {
  stop();
  start();
}

// Acts on the current listener only: it has no effect while stopped, and start() does not carry
// the setting over to a new listener.
void StoragePeer::set_frozen(bool frozen) {
  if (listener_) listener_->set_frozen(frozen);
}

std::string StoragePeer::url() const { return "dravs://localhost:" + std::to_string(port_); }

void StoragePeer::add_fault(FaultRule rule) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(rule);
}

void StoragePeer::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Returns a copy taken under the lock, so the counters belong to one moment and do not move while
// a test compares them.
PeerStats StoragePeer::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

std::map<std::uint32_t, drav_base::Context> StoragePeer::sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

}  // namespace quic_peer
