/*
 * Gives callers storage sessions that can be made on demand and shared in pools. A StorageSession
 * either holds a storage and id from the start or a factory whose outcome it caches at first use.
 * Each operation calls ensure() for the pair, runs the storage's method and, if the error says
 * disconnected, calls drop_lost() before returning that error. StorageConnector starts one session
 * on each client and shares the resulting pool by partition and name, for as long as someone holds
 * it.
 */
#include "drav_transport/session.h"

#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/connection.h"

namespace drav_transport {

namespace {

// Takes the storage by value, so it stays alive until the stop has finished even if the session
// that spawned this is long gone.
rt::Task<void> stop_session(std::shared_ptr<traits::Storage> storage, std::uint32_t id) {
  auto stopping = storage->session_stop(id);
  [[maybe_unused]] auto ignored = co_await std::move(stopping);
}

// The session's streams ended with the connection and a session never opens a stream of one
// kind twice: every later operation through it would fail the same way.
bool lost_connection(const ProtocolError& error) { return error.get<drav_base::error::Disconnected>() != nullptr; }

}  // namespace

// ---- sessions -----------------------------------------------------------------------------

std::shared_ptr<StorageSession> StorageSession::open(Storage storage, std::shared_ptr<Connection> connection,
                                                     std::uint32_t session_id) {
  std::shared_ptr<StorageSession> s(new StorageSession());
  s->storage_ = std::move(storage);
  s->connection_ = std::move(connection);
  s->session_id_ = session_id;
  return s;
}

// Makes a session without storage; the null storage_ is what marks this form everywhere else. The
// cache has three states: empty, a stored error, or a made session.
std::shared_ptr<StorageSession> StorageSession::pending(Factory factory) {
  std::shared_ptr<StorageSession> s(new StorageSession());
  s->factory_ = std::move(factory);
  // One permit makes the semaphore a lock that may be held across co_await, as ensure() does while
  // the factory runs.
  s->cache_lock_ = std::make_shared<rt::Semaphore>(1);
  s->cache_ = std::make_shared<std::optional<ProtocolResult<std::shared_ptr<StorageSession>>>>();
  return s;
}

StorageSession::~StorageSession() {
  // A pending session has nothing of its own to stop. The session in its cache is stopped by that
  // session's own destructor.
  if (!storage_) return;
  // Stopped in the background: a release never waits for the service.
  auto task = rt::spawn(rt::ObservedTask<void>(stop_session(std::move(storage_), session_id_)));
  (void)task;
}

// Returns the storage and id to use. An open session answers at once; a pending one runs its
// factory under the lock, so concurrent first calls share a single attempt. The returned storage
// is a counted reference and stays valid if the cache is dropped during the operation.
rt::Task<ProtocolResult<std::pair<StorageSession::Storage, std::uint32_t>>> StorageSession::ensure() {
  if (storage_) co_return std::make_pair(storage_, session_id_);
  // This reference is declared before the permit and so is destroyed after it, which keeps the
  // semaphore alive until the permit is given back.
  auto lock_ref = cache_lock_;
  auto permit = co_await lock_ref->acquire();
  // A failure is cached like a success: later calls get the same error without running the
  // factory, until invalidate() empties the cache.
  if (!cache_->has_value()) {
    auto making = factory_();
    auto made = co_await std::move(making);
    cache_->emplace(std::move(made));
  }
  const auto& cached = **cache_;
  if (!cached) co_return drav_base::Err(cached.error());
  std::shared_ptr<StorageSession> s = cached.value();
  // The factory must deliver an open session; a pending one inside another is refused, not
  // resolved further.
  if (!s->is_open()) co_return drav_base::Err(ProtocolError::internal("nested pending session"));
  co_return std::make_pair(s->storage_, s->session_id_);
}

// Drops whatever is cached, including a stored error, so the next operation runs the factory
// again.
rt::Task<void> StorageSession::invalidate() { return drop_cached(std::nullopt); }

// Drops the cached session only if it is still the one that failed, and leaves a newer one alone.
rt::Task<void> StorageSession::drop_lost(const Storage& storage, std::uint32_t id) {
  return drop_cached(std::pair{storage, id});
}

rt::Task<void> StorageSession::drop_cached(std::optional<std::pair<Storage, std::uint32_t>> only) {
  // An open session has no cache to empty and cannot renew itself, so its connection is told to
  // invalidate the sessions instead.
  if (storage_) {
    connection_->invalidate_all_sessions();
    co_return;
  }
  // Declared before the permit so that it is destroyed last: the old session is released only
  // after the lock is free.
  std::optional<ProtocolResult<std::shared_ptr<StorageSession>>> released;
  auto lock_ref = cache_lock_;
  auto permit = co_await lock_ref->acquire();
  const bool held = cache_->has_value() && **cache_;
  // Suppose two operations fail on session 7. The first drops it and a later call makes session 8;
  // the second then finds 8 in the cache and returns without touching it.
  if (only && (!held || (**cache_).value()->storage_ != only->first || (**cache_).value()->session_id_ != only->second))
    co_return;
  if (held && (**cache_).value()->is_open()) (**cache_).value()->connection()->invalidate_all_sessions();
  released = std::move(*cache_);
  // A moved-from optional still counts as holding a value, so without the reset ensure() would not
  // run the factory again.
  cache_->reset();
}

traits::Op<std::pair<drav_base::Fragment, drav_base::Bytes>> StorageSession::get(drav_base::Address address) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->get(id, address);
  auto done = co_await std::move(op);
  // The operation is not repeated here: the caller gets the disconnected error, and only the next
  // call can obtain a new session. Other errors leave the session in use. The methods below follow
  // the same path.
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Op<std::pair<drav_base::Fragment, drav_base::Bytes>> StorageSession::get_priority(drav_base::Address address) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->get_priority(id, address);
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Op<drav_base::Fragment> StorageSession::get_metadata(drav_base::Address address) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->get_metadata(id, address);
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Done StorageSession::put(drav_base::Address address, drav_base::Fragment fragment, drav_base::Bytes payload) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  // The payload is moved into this one attempt, so a retry would have to come from a caller that
  // kept its own reference.
  auto op = storage->put(id, address, fragment, std::move(payload));
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Op<drav_base::Bytes> StorageSession::query(std::vector<drav_base::Address> addresses) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->query(id, std::move(addresses));
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Op<traits::VerifyResult> StorageSession::verify(drav_base::Address address, bool heal) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->verify(id, address, heal);
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

traits::Done StorageSession::copy(Context source_repository, drav_base::Address address, Context target_context) {
  auto ensuring = ensure();
  auto s = co_await std::move(ensuring);
  if (!s) co_return drav_base::Err(std::move(s).error());
  auto [storage, id] = std::move(s).value();
  auto op = storage->copy(id, source_repository, address, target_context);
  auto done = co_await std::move(op);
  if (!done && lost_connection(done.error())) co_await drop_lost(storage, id);
  co_return done;
}

// ---- pools --------------------------------------------------------------------------------

std::shared_ptr<StorageSession> SessionPool::choose() {
  // Hands out members in turn: with 3 members, a counter value of 4 picks index 1. Relaxed order
  // is enough, as nothing but the count itself is shared through it.
  std::size_t at = next_.fetch_add(1, std::memory_order_relaxed);
  return members_[at % members_.size()];
}

StorageConnector::StorageConnector(std::vector<std::shared_ptr<traits::Storage>> clients)
    : clients_(std::move(clients)) {}

// True once session() has started sessions on all clients for this partition; a partial success
// does not count.
bool StorageConnector::is_partition_authorized(Context partition) {
  std::lock_guard lock(mu_);
  return authorized_partitions_.count(partition) != 0;
}

namespace {

// Collects the sessions from the parallel starts. They are added as they complete, so their order
// can differ from that of the clients.
struct Started {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<traits::Storage>, std::uint32_t>> sessions;
};

rt::Task<ProtocolResult<void>> start_one(std::shared_ptr<traits::Storage> client, Context partition,
                                         std::string name, std::shared_ptr<Started> started) {
  auto starting = client->session_start(partition, std::move(name));
  auto id = co_await std::move(starting);
  if (!id) co_return drav_base::Err(std::move(id).error());
  // Taken after the last co_await, so the mutex is not held while the coroutine is suspended.
  std::lock_guard lock(started->mu);
  started->sessions.emplace_back(std::move(client), id.value());
  co_return ProtocolResult<void>{};
}

}  // namespace

rt::Task<ProtocolResult<std::pair<std::shared_ptr<SessionPool>, std::shared_ptr<StorageSession>>>>
StorageConnector::session(std::shared_ptr<Connection> connection, Context partition, std::string name) {
  const auto key = std::make_pair(partition, name);
  {
    std::lock_guard lock(mu_);
    // The map holds weak references, so a pool lives only as long as its users keep it. An expired
    // entry falls through and is replaced below.
    if (auto it = pools_.find(key); it != pools_.end())
      if (auto pool = it->second.lock()) co_return std::make_pair(pool, pool->choose());
  }
  // One session on every storage client, all at once; every start is awaited, also after a
  // failure, and the first failure in completion order is the outcome.
  auto started = std::make_shared<Started>();
  std::optional<ProtocolError> failure;
  {
    // mu_ is not held during the starts, so two calls with the same key can both get here; the
    // second look at pools_ settles which pool stays.
    rt::JoinSet<ProtocolResult<void>> set;
    for (auto& client : clients_)
      set.spawn(rt::ObservedTask<ProtocolResult<void>>(start_one(client, partition, name, started)));
    for (;;) {
      auto next = co_await set.join_next();
      if (!next) break;
      try {
        // get() rethrows what the task threw. Catching it here turns it into an ordinary failure
        // and lets the loop go on to await the rest.
        auto r = next->get();
        if (!r && !failure) failure.emplace(std::move(r).error());
      } catch (...) {
        if (!failure) failure.emplace(ProtocolError::internal("session_start task join failure"));
      }
    }
  }
  // The sessions that did start are let go without a stop: they end with their connection.
  if (failure) co_return drav_base::Err(std::move(*failure));
  std::vector<std::shared_ptr<StorageSession>> members;
  // Read without the mutex, because all the start tasks have been joined by now.
  for (auto& [client, id] : started->sessions) members.push_back(StorageSession::open(client, connection, id));
  auto fresh = std::make_shared<SessionPool>(std::move(members));
  std::shared_ptr<SessionPool> result;
  {
    // fresh is declared outside this block, so a losing pool is destroyed after mu_ is released
    // and its sessions' destructors do not run under the lock.
    std::lock_guard lock(mu_);
    authorized_partitions_.insert(partition);
    auto& entry = pools_[key];
    if (auto live = entry.lock()) {
      // Another call finished first: its pool is the one; ours is released below, which
      // stops its sessions.
      result = std::move(live);
    } else {
      entry = fresh;
      result = fresh;
    }
  }
  co_return std::make_pair(result, result->choose());
}

}  // namespace drav_transport
