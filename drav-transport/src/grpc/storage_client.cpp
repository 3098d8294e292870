#include "drav_transport/grpc/storage_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include <grpcpp/channel.h>

#include "drav_base/log/log.h"
#include "drav_base/runtime/oneshot.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/grpc/authorization.h"
#include "drav_transport/grpc/call.h"
#include "drav_transport/grpc/conversions.h"
#include "drav_transport/grpc/stream_threads.h"

namespace drav_transport::grpc {

namespace st = drav::storage::v1;
using Stub = st::StorageService::Stub;

namespace {

constexpr const char* kTarget = "drav_transport::grpc::storage_client";

bool header_safe(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

template <class T>
using Outcome = drav_base::Result<T, ProtocolError>;

// One stream kind: its wire request, its reply, how a reply names its address, and what a
// requestor receives.
struct GetKind {
  using Request = drav::model::v1::Address;
  using Response = st::GetResponse;
  using Value = std::shared_ptr<const st::GetResponse>;
  static constexpr const char* name = "Get";
  static auto open(Stub& s, ::grpc::ClientContext* c) { return s.Get(c); }
  static const drav::model::v1::Address* key_of(const Response& r) { return r.has_address() ? &r.address() : nullptr; }
  static ProtocolError status_error(const ::grpc::Status& s) { return ProtocolError::internal("get: " + status_display(s)); }
  // A Get cut by noise stays an internal error: its readers answer that by opening a new
  // session and fetching again, where a fetch told of a lost connection would end.
  static constexpr bool noise_is_loss = false;
};
struct GetMetadataKind : GetKind {
  static constexpr const char* name = "GetMetadata";
  static auto open(Stub& s, ::grpc::ClientContext* c) { return s.GetMetadata(c); }
  static ProtocolError status_error(const ::grpc::Status& s) { return from_status(s); }
  static constexpr bool noise_is_loss = true;
};
struct PutKind {
  using Request = st::PutRequest;
  using Response = st::PutResponse;
  using Value = std::shared_ptr<const st::PutResponse>;
  static constexpr const char* name = "Put";
  static auto open(Stub& s, ::grpc::ClientContext* c) { return s.Put(c); }
  static const drav::model::v1::Address* key_of(const Response& r) { return r.has_address() ? &r.address() : nullptr; }
  static ProtocolError status_error(const ::grpc::Status& s) { return ProtocolError::internal("put: " + status_display(s)); }
  // An upload is not sent again through a new session: one cut by noise is told as the lost
  // connection it is.
  static constexpr bool noise_is_loss = true;
};
struct CopyKind {
  using Request = st::CopyRequest;
  using Response = st::CopyResponse;
  using Value = bool;
  static constexpr const char* name = "Copy";
  static auto open(Stub& s, ::grpc::ClientContext* c) { return s.Copy(c); }
  static const drav::model::v1::Address* key_of(const Response& r) {
    return r.has_source_address() ? &r.source_address() : nullptr;
  }
  static ProtocolError status_error(const ::grpc::Status& s) { return from_status(s); }
  static constexpr bool noise_is_loss = true;
};

// How a stream's end reaches the requests left on it. A connection torn down under the
// stream ends it with Unavailable or Cancelled, or with Unknown when what came in was no
// protocol the connection could read (noise, a cut in the middle of a frame).
template <class K>
ProtocolError stream_lost(const ::grpc::Status& status) {
  const auto code = status.error_code();
  if (code == ::grpc::StatusCode::UNAVAILABLE || code == ::grpc::StatusCode::CANCELLED ||
      (code == ::grpc::StatusCode::UNKNOWN && K::noise_is_loss))
    return ProtocolError(drav_base::error::Disconnected{});
  return K::status_error(status);
}

// The shared state of one stream: the request queue, the table of who waits for which
// address, and the call. A writer thread sends queued requests (one per address in flight),
// a reader thread hands replies to their waiters. When the stream ends, every requestor still
// waiting, whether its request went out, was held back or was still queued, receives the
// stream's end as its error: a lost connection reaches it as Disconnected.
template <class K>
class Stream final : public StreamControl, public std::enable_shared_from_this<Stream<K>> {
 public:
  using Sender = rt::OneshotSender<Outcome<typename K::Value>>;
  struct Entry {
    Address key;
    typename K::Request request;
    std::shared_ptr<Sender> reply;
    // Copies that share an address but differ in source repository or target wait here.
    std::string variant;
  };

  static std::shared_ptr<Stream> start(std::shared_ptr<Stub> stub, SessionContext session,
                                       std::shared_ptr<GRPCConnection> channel) {
    auto s = std::shared_ptr<Stream>(new Stream());
    inject_metadata(s->context_, session, channel.get());
    s->call_ = K::open(*stub, &s->context_);
    s->stub_ = std::move(stub);
    start_stream_thread(s, [s] { s->write_loop(); });
    start_stream_thread(s, [s] { s->read_loop(); });
    return s;
  }

  // False when the stream no longer takes requests.
  bool push(Entry entry) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(entry));
    cv_.notify_one();
    return true;
  }
  // Why the stream no longer takes requests.
  ProtocolError end_error() {
    std::lock_guard lock(pending_mu_);
    if (lost_) return *lost_;
    return ProtocolError::internal_with_context(TextError{"stream ended"}, K::name);
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // Ends the call at once: the reader sees the call end and every waiter its channel closed.
  void cancel() override { context_.TryCancel(); }

 private:
  Stream() = default;


  // The writer also watches the stream: when requestors have waited for the stream idle time
  // with neither a reply nor a status, the call is cancelled and ends like any other.
  void write_loop() {
    const auto tick = std::clamp<std::chrono::milliseconds>(tuning().stream_idle / 8, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(1000));
    for (;;) {
      Entry e;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, tick, [&] { return closed_ || !queue_.empty(); })) {
          lock.unlock();
          cancel_if_idle();
          continue;
        }
        if (queue_.empty()) break;
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      bool send = false;
      {
        std::lock_guard lock(pending_mu_);
        if (lost_) {
          e.reply->send(drav_base::Err(*lost_));
          continue;
        }
        auto it = pending_.find(e.key);
        if (it == pending_.end()) {
          if (pending_.empty()) waiting_since_ = std::chrono::steady_clock::now();
          pending_[e.key] = Waiters{e.variant, {e.reply}, {}};
          send = true;
        } else if (it->second.variant == e.variant) {
          it->second.replies.push_back(e.reply);
        } else {
          it->second.held.push_back(std::move(e));
          continue;
        }
      }
      if (send && !call_->Write(e.request)) break;
    }
    call_->WritesDone();
    // Replies may still be owed after the last request went out.
    std::unique_lock lock(mu_);
    while (!reader_done_) {
      cv_.wait_for(lock, tick);
      lock.unlock();
      cancel_if_idle();
      lock.lock();
    }
  }

  void cancel_if_idle() {
    {
      std::lock_guard lock(pending_mu_);
      if (lost_ || cancelled_ || pending_.empty()) return;
      if (std::chrono::steady_clock::now() - waiting_since_ < tuning().stream_idle) return;
      cancelled_ = true;
    }
    DRAV_LOG_ERROR(kTarget, std::string(K::name) + " stream received nothing for " +
                                std::to_string(tuning().stream_idle.count()) + " ms, cancelling it");
    context_.TryCancel();
  }

  void read_loop() {
    typename K::Response reply;
    while (call_->Read(&reply)) {
      const auto* wire = K::key_of(reply);
      if (!wire) {
        DRAV_LOG_ERROR(kTarget, std::string(K::name) + " response missing address");
        context_.TryCancel();
        break;
      }
      const Address key = from_wire(*wire);
      std::optional<Waiters> waiters = take(key);
      {
        std::lock_guard lock(pending_mu_);
        waiting_since_ = std::chrono::steady_clock::now();
      }
      if (!waiters) {
        DRAV_LOG_ERROR(kTarget, std::string("Received unexpected ") + K::name +
                                    " result for fragment address: " + key.to_string());
        continue;
      }
      typename K::Value value{};
      if constexpr (std::is_same_v<typename K::Value, bool>)
        value = true;
      else
        value = std::make_shared<const typename K::Response>(std::move(reply));
      for (auto& r : waiters->replies) r->send(Outcome<typename K::Value>(value));
      requeue(std::move(waiters->held));
      reply = typename K::Response();
    }
    const ::grpc::Status status = call_->Finish();
    if (!status.ok()) {
      DRAV_LOG_ERROR(kTarget, std::string(K::name) + " stream ended: " + status_display(status));
      // The details name the address whose request failed; its waiters get the error.
      const std::string& details = status.error_details();
      Address failed;
      if (details.size() >= 48)
        failed = Address::from_bytes({reinterpret_cast<const std::uint8_t*>(details.data()), details.size()});
      if (!failed.hash.is_zero()) {
        if (auto waiters = take(failed))
          for (auto& r : waiters->replies) r->send(drav_base::Err(K::status_error(status)));
      }
    }
    // Requests the writer never took (it stops at a failed write) wait in the queue; they
    // end with the stream like those in flight, or their requestors would wait for good.
    const ProtocolError lost = status.ok() ? ProtocolError::internal_with_context(TextError{"stream ended"}, K::name)
                                           : stream_lost<K>(status);
    std::map<Address, Waiters> left;
    {
      std::lock_guard lock(pending_mu_);
      lost_ = lost;
      left.swap(pending_);
    }
    std::deque<Entry> queued;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      reader_done_ = true;
      queued.swap(queue_);
      cv_.notify_one();
    }
    for (auto& [key, waiters] : left) {
      for (auto& r : waiters.replies) r->send(drav_base::Err(lost));
      for (auto& e : waiters.held) e.reply->send(drav_base::Err(lost));
    }
    for (auto& e : queued) e.reply->send(drav_base::Err(lost));
  }

  struct Waiters {
    std::string variant;
    std::vector<std::shared_ptr<Sender>> replies;
    std::vector<Entry> held;
  };

  std::optional<Waiters> take(const Address& key) {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    Waiters w = std::move(it->second);
    pending_.erase(it);
    return w;
  }

  // Held-back copies go out once the one in flight for their address has been answered.
  void requeue(std::vector<Entry> held) {
    if (held.empty()) return;
    std::lock_guard lock(mu_);
    for (auto it = held.rbegin(); it != held.rend(); ++it) queue_.push_front(std::move(*it));
    cv_.notify_one();
  }

  ::grpc::ClientContext context_;
  std::shared_ptr<Stub> stub_;
  std::unique_ptr<::grpc::ClientReaderWriter<typename K::Request, typename K::Response>> call_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool closed_ = false;
  std::mutex pending_mu_;
  std::map<Address, Waiters> pending_;
  std::optional<ProtocolError> lost_;  // how the stream ended, once it has
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point waiting_since_;
  bool reader_done_ = false;  // guarded by mu_
};

// A channel whose remote went away waits out its reconnect back-off (seconds, growing) and
// fails every call at once meanwhile, so a remote that is back would go unseen for that
// long. A storage call asks for the next attempt now and waits a moment for it: a remote
// that is back is reached, one still gone fails the call as before. One call waits at a time;
// the others meanwhile go on as they would have. The wait suspends the call and looks at the
// channel on the runtime's timer: a runtime thread held here would hold every task queued
// behind it, other calls' included.
rt::Task<void> wake(std::shared_ptr<::grpc::Channel> wire, std::atomic<bool>& waking) {
  if (wire->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) co_return;
  if (waking.exchange(true)) co_return;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{waking};
  ::grpc::experimental::ChannelResetConnectionBackoff(wire.get());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (wire->GetState(true) != GRPC_CHANNEL_READY && std::chrono::steady_clock::now() < until) {
    auto pausing = rt::sleep_for(std::chrono::milliseconds(5));
    co_await std::move(pausing);
  }
}

}  // namespace

// The four stream slots of one session, each opened on first use.
class StorageStreams {
 public:
  explicit StorageStreams(SessionContext s) : session(std::move(s)) {}
  ~StorageStreams() {
    if (get) get->close();
    if (get_metadata) get_metadata->close();
    if (put) put->close();
    if (copy) copy->close();
  }
  template <class K>
  std::shared_ptr<Stream<K>> slot(std::shared_ptr<Stream<K>>& cell, const std::shared_ptr<Stub>& stub,
                                  const std::shared_ptr<GRPCConnection>& channel) {
    std::lock_guard lock(mu);
    if (!cell) cell = Stream<K>::start(stub, session, channel);
    return cell;
  }
  const SessionContext session;
  std::mutex mu;
  std::shared_ptr<Stream<GetKind>> get;
  std::shared_ptr<Stream<GetMetadataKind>> get_metadata;
  std::shared_ptr<Stream<PutKind>> put;
  std::shared_ptr<Stream<CopyKind>> copy;
};

void inject_metadata(::grpc::ClientContext& context, const SessionContext& session, GRPCConnection* channel) {
  const std::string id(reinterpret_cast<const char*>(session.repository_id.bytes.data()), 16);
  context.AddMetadata("drav-partition-bin", id);
  context.AddMetadata("zorq-repository-id-bin", id);
  if (!session.correlation_id.empty() && header_safe(session.correlation_id))
    context.AddMetadata("x-zelvik-correlation-id", session.correlation_id);
  if (!session.token.empty() && header_safe("Bearer " + session.token) && (!channel || channel->may_send_token()))
    context.AddMetadata("authorization", "Bearer " + session.token);
}

GRPCStorage::GRPCStorage(std::shared_ptr<GRPCConnection> connection, std::string auth_url, std::string identity)
    : connection_(std::move(connection)),
      auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      channel_(connection_->channel()),
      stub_(st::StorageService::NewStub(channel_)) {}

GRPCStorage::~GRPCStorage() = default;

traits::Op<std::uint32_t> GRPCStorage::session_start(Context partition, std::string name) {
  auto authorizing = repository_authz(connection_, auth_url_, identity_, partition);
  auto record = co_await std::move(authorizing);
  SessionContext s{std::move(name), record->authz_token(), partition};
  const std::uint32_t id = next_session_.fetch_add(1);
  std::lock_guard lock(mu_);
  sessions_[id] = std::move(s);
  co_return id;
}

traits::Done GRPCStorage::session_stop(std::uint32_t session) {
  std::shared_ptr<StorageStreams> streams;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    auto it = streams_.find(session);
    if (it != streams_.end()) {
      streams = std::move(it->second);
      streams_.erase(it);
    }
  }
  co_return ProtocolResult<void>{};
}

ProtocolResult<SessionContext> GRPCStorage::session_context(std::uint32_t session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return drav_base::Err(ProtocolError::internal("gRPC session not found"));
  return it->second;
}

ProtocolResult<std::shared_ptr<StorageStreams>> GRPCStorage::streams_of(std::uint32_t session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return drav_base::Err(ProtocolError::internal("gRPC session not found"));
  auto& s = streams_[session];
  if (!s) s = std::make_shared<StorageStreams>(it->second);
  return s;
}

namespace {
// Queues one request on a stream and waits for its reply, holding one of the permits.
template <class K>
rt::Task<ProtocolResult<typename K::Value>> request(rt::Semaphore& permits, std::shared_ptr<Stream<K>> stream,
                                                    Address key, typename K::Request wire, std::string variant,
                                                    const char* what) {
  auto permit = co_await permits.acquire(1);
  if (!permit) co_return drav_base::Err(ProtocolError::internal_with_context(TextError{"closed"}, "permit acquire"));
  auto [tx, rx] = rt::oneshot<Outcome<typename K::Value>>();
  auto sender = std::make_shared<rt::OneshotSender<Outcome<typename K::Value>>>(std::move(tx));
  if (!stream->push({key, std::move(wire), sender, std::move(variant)})) {
    DRAV_LOG_ERROR(kTarget, std::string("Error sending request to ") + what + " channel: stream ended");
    co_return drav_base::Err(stream->end_error());
  }
  sender.reset();
  auto reply = co_await rx;
  if (!reply) {
    DRAV_LOG_ERROR(kTarget, std::string("Error receiving ") + what + " result from channel: closed");
    co_return drav_base::Err(ProtocolError::internal_with_context(TextError{"reply channel closed"}, what));
  }
  co_return std::move(*reply);
}
}  // namespace

traits::Op<std::pair<Fragment, Bytes>> GRPCStorage::get(std::uint32_t session, Address address) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto streams = streams_of(session);
  if (!streams) co_return drav_base::Err(std::move(streams).error());
  auto s = streams.value();
  auto stream = s->slot(s->get, stub_, connection_);
  auto requesting = request<GetKind>(permits_, stream, address, to_wire_address(address), "", "get");
  auto reply = co_await std::move(requesting);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  auto r = std::move(reply).value();
  // The payload stays in the shared reply; the bytes view keeps it alive.
  Bytes payload(r, {reinterpret_cast<const std::uint8_t*>(r->payload().data()), r->payload().size()});
  co_return std::pair<Fragment, Bytes>{from_wire(r->fragment()), std::move(payload)};
}

traits::Op<Fragment> GRPCStorage::get_metadata(std::uint32_t session, Address address) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto streams = streams_of(session);
  if (!streams) co_return drav_base::Err(std::move(streams).error());
  auto s = streams.value();
  auto stream = s->slot(s->get_metadata, stub_, connection_);
  auto requesting = request<GetMetadataKind>(permits_, stream, address, to_wire_address(address), "", "get_metadata");
  auto reply = co_await std::move(requesting);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return from_wire(reply.value()->fragment());
}

traits::Done GRPCStorage::put(std::uint32_t session, Address address, Fragment fragment, Bytes payload) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto streams = streams_of(session);
  if (!streams) co_return drav_base::Err(std::move(streams).error());
  auto s = streams.value();
  auto stream = s->slot(s->put, stub_, connection_);
  st::PutRequest wire;
  *wire.mutable_address() = to_wire_address(address);
  *wire.mutable_fragment() = to_wire(fragment);
  wire.set_payload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
  auto requesting = request<PutKind>(permits_, stream, address, std::move(wire), "", "put");
  auto reply = co_await std::move(requesting);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

traits::Done GRPCStorage::copy(std::uint32_t session, Context source_repository, Address address,
                               Context target_context) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto streams = streams_of(session);
  if (!streams) co_return drav_base::Err(std::move(streams).error());
  auto s = streams.value();
  auto stream = s->slot(s->copy, stub_, connection_);
  st::CopyRequest wire;
  wire.set_source_repository_id(to_wire(source_repository));
  *wire.mutable_source_address() = to_wire_address(address);
  wire.set_target_context(to_wire(target_context));
  auto requesting = request<CopyKind>(permits_, stream, address, std::move(wire),
                                          to_wire(source_repository) + to_wire(target_context), "copy");
  auto reply = co_await std::move(requesting);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

namespace {
// A single storage call with the session's metadata; ResourceExhausted waits and repeats.
template <class Req, class Resp, class Start>
rt::Task<ProtocolResult<Resp>> single(const char* method, SessionContext session, GRPCConnection* channel, Req req,
                                      Start start) {
  util::Retry slow_down = tuning().slow_down;
  for (;;) {
    struct State {
      ::grpc::ClientContext context;
      Req request;
      Resp response;
    };
    keep_callback_queue();
    auto state = std::make_shared<State>();
    state->request = req;
    inject_metadata(state->context, session, channel);
    log_request(method);
    const auto begin = std::chrono::steady_clock::now();
    auto [tx, rx] = rt::oneshot<::grpc::Status>();
    auto sender = std::make_shared<rt::OneshotSender<::grpc::Status>>(std::move(tx));
    start(&state->context, &state->request, &state->response,
          [state, sender](::grpc::Status s) { sender->send(std::move(s)); });
    auto status = co_await rx;
    if (!status) co_return drav_base::Err(ProtocolError::internal("call abandoned"));
    log_outcome(method, *status, begin);
    if (status->ok()) co_return std::move(state->response);
    if (status->error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      const bool again = co_await slow_down.wait();
      if (again) continue;
    }
    co_return drav_base::Err(from_status(*status));
  }
}
}  // namespace

traits::Op<Bytes> GRPCStorage::query(std::uint32_t session, std::vector<Address> addresses) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto ctx = session_context(session);
  if (!ctx) co_return drav_base::Err(std::move(ctx).error());
  st::QueryRequest req;
  for (const auto& a : addresses) *req.add_addresses() = to_wire_address(a);
  auto stub = stub_;
  auto querying = single<st::QueryRequest, st::QueryResponse>(
      "/drav.storage.v1.StorageService/Query", ctx.value(), connection_.get(), std::move(req),
      [stub](auto* c, auto* q, auto* r, auto done) { stub->async()->Query(c, q, r, std::move(done)); });
  auto reply = co_await std::move(querying);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  std::vector<std::uint8_t> out;
  for (auto v : reply.value().results()) out.push_back(static_cast<std::uint8_t>(v));
  co_return Bytes(std::move(out));
}

traits::Op<traits::VerifyResult> GRPCStorage::verify(std::uint32_t session, Address address, bool heal) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto ctx = session_context(session);
  if (!ctx) co_return drav_base::Err(std::move(ctx).error());
  st::VerifyRequest req;
  *req.mutable_address() = to_wire_address(address);
  req.set_heal(heal);
  auto stub = stub_;
  auto verifying = single<st::VerifyRequest, st::VerifyResponse>(
      "/drav.storage.v1.StorageService/Verify", ctx.value(), connection_.get(), std::move(req),
      [stub](auto* c, auto* q, auto* r, auto done) { stub->async()->Verify(c, q, r, std::move(done)); });
  auto reply = co_await std::move(verifying);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return from_wire(reply.value());
}

traits::Op<Hash> GRPCStorage::mutable_load(std::uint32_t session, Hash key, std::uint8_t key_kind) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto ctx = session_context(session);
  if (!ctx) co_return drav_base::Err(std::move(ctx).error());
  st::MutableLoadRequest req;
  req.set_key(to_wire(key));
  req.set_key_kind(key_kind);
  auto stub = stub_;
  auto loading = single<st::MutableLoadRequest, st::MutableLoadResponse>(
      "/drav.storage.v1.StorageService/MutableLoad", ctx.value(), connection_.get(), std::move(req),
      [stub](auto* c, auto* q, auto* r, auto done) { stub->async()->MutableLoad(c, q, r, std::move(done)); });
  auto reply = co_await std::move(loading);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return hash_from_wire(reply.value().value());
}

traits::Done GRPCStorage::mutable_store(std::uint32_t session, Hash key, Hash value, std::uint8_t key_kind) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto ctx = session_context(session);
  if (!ctx) co_return drav_base::Err(std::move(ctx).error());
  st::MutableStoreRequest req;
  req.set_key(to_wire(key));
  req.set_value(to_wire(value));
  req.set_key_kind(key_kind);
  auto stub = stub_;
  auto storing = single<st::MutableStoreRequest, st::MutableStoreResponse>(
      "/drav.storage.v1.StorageService/MutableStore", ctx.value(), connection_.get(), std::move(req),
      [stub](auto* c, auto* q, auto* r, auto done) { stub->async()->MutableStore(c, q, r, std::move(done)); });
  auto reply = co_await std::move(storing);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return ProtocolResult<void>{};
}

traits::Op<Hash> GRPCStorage::mutable_compare_and_swap(std::uint32_t session, Hash key, Hash expected,
                                                       Hash new_value, std::uint8_t key_kind) {
  auto waking = wake(channel_, waking_);
  co_await std::move(waking);
  auto ctx = session_context(session);
  if (!ctx) co_return drav_base::Err(std::move(ctx).error());
  st::MutableCompareAndSwapRequest req;
  req.set_key(to_wire(key));
  req.set_expected(to_wire(expected));
  req.set_new_value(to_wire(new_value));
  req.set_key_kind(key_kind);
  auto stub = stub_;
  auto swapping = single<st::MutableCompareAndSwapRequest, st::MutableCompareAndSwapResponse>(
      "/drav.storage.v1.StorageService/MutableCompareAndSwap", ctx.value(), connection_.get(), std::move(req),
      [stub](auto* c, auto* q, auto* r, auto done) {
        stub->async()->MutableCompareAndSwap(c, q, r, std::move(done));
      });
  auto reply = co_await std::move(swapping);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return hash_from_wire(reply.value().current_value());
}

}  // namespace drav_transport::grpc
