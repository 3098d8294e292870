/*
 * Keeps open storage handles findable by number, guards them while calls run and opens their
 * remote sessions. A call acquires a CallGuard, which looks the number up and raises the handle's
 * in-flight count; the flush in the background is spawned once that count has been seen at zero.
 * Remote sessions begin as pending objects whose opener goes through RemoteEndpoint, where a
 * one-permit semaphore for each connection map lets concurrent users of a partition share one
 * connection. The client id and the connect setting come from the execution context of the running
 * call, so they must be read while that context is current.
 */
#include "storage/handle.h"

#include <array>
#include <shared_mutex>
#include <unordered_map>

#include "drav_base/log/log.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/pipeline_session.h"

namespace drav::storage {

using drav_base::Err;
using drav_base::Result;
using drav_storage::ProtocolError;
namespace iface = drav_revision::interface;

namespace {

// Shards, each under its own read-write lock; item calls only take a read lock to clone
// their handle's reference.
struct Shard {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, StoreRef> entries;
};
constexpr std::size_t shard_count = 16;
using Registry = std::array<Shard, shard_count>;

// Allocated once and never deleted, so the registry stays usable by code that still runs while
// static objects are destroyed.
Registry& registry() {
  static auto* map = new Registry();
  return *map;
}
// Consecutive numbers land in neighbouring shards: handle 35 goes to shard 35 % 16 = 3, handle 36
// to shard 4.
Shard& shard_of(std::uint64_t id) { return registry()[id % shard_count]; }

// Starts at 1 because 0 stands for no handle in lookup and unregister.
std::atomic<std::uint64_t>& next_id() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// Null outside an execution context. The pointer refers into the context's own options, so use it
// only while that context lives.
const drav_globals_t* call_globals() {
  auto context = iface::try_execution_context();
  return context ? &context->options() : nullptr;
}

}  // namespace

// --- remote endpoint ----------------------------------------------------------------------

rt::Task<Result<std::shared_ptr<drav_transport::Connection>, ProtocolError>> RemoteEndpoint::connection_in(
    rt::Semaphore& lock, Connections& connections, drav_base::Context partition) {
  using Out = Result<std::shared_ptr<drav_transport::Connection>, ProtocolError>;
  // The single permit is held across the connect. A second caller for the same partition waits,
  // then finds the stored connection instead of making another. Connects for other partitions in
  // the same map queue behind it too.
  auto taking = lock.acquire();
  auto permit = co_await std::move(taking);
  if (auto found = connections.find(partition); found != connections.end()) co_return found->second;
  const drav_globals_t* globals = call_globals();
  // The setting counts only for the call that makes the connection; later calls for the partition
  // reuse it whatever their own setting is.
  const std::uint64_t setting = globals ? globals->connect_setting : 0;
  // A failed connect stores nothing, so the next use tries again.
  auto connecting = drav_transport::connect(url_, identity_.value_or(std::string()), partition, setting);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Out(Err(std::move(connected).error()));
  connections.emplace(partition, connected.value());
  co_return connected.value();
}

// The returned task refers to the endpoint's lock and map, so the endpoint must outlive it.
rt::Task<Result<std::shared_ptr<drav_transport::Connection>, ProtocolError>> RemoteEndpoint::session_connection(
    drav_base::Context partition) {
  return connection_in(sessions_lock_, sessions_, partition);
}

// Admin connections have their own lock and map and so do not wait behind a session connect. Only
// the connection is kept; the admin service is asked for again on each call.
rt::Task<Result<std::shared_ptr<drav_transport::traits::Admin>, ProtocolError>> RemoteEndpoint::admin(
    drav_base::Context partition) {
  using Out = Result<std::shared_ptr<drav_transport::traits::Admin>, ProtocolError>;
  auto getting = connection_in(admin_lock_, admins_, partition);
  auto connection = co_await std::move(getting);
  if (!connection) co_return Out(Err(std::move(connection).error()));
  auto opening = connection.value()->admin(partition);
  co_return co_await std::move(opening);
}

rt::Task<void> RemoteEndpoint::ensure_authorized(drav_base::Context partition) {
  auto getting = session_connection(partition);
  auto connection = co_await std::move(getting);
  if (!connection) co_return;
  const drav_globals_t* globals = call_globals();
  std::string client = globals ? std::string(iface::string_view(globals->client_id)) : std::string();
  // The context's client id takes precedence; without a context the id is empty.
  if (auto context = iface::try_execution_context()) client = context->client_id();
  auto authorizing = connection.value()->ensure_partition_authorized(partition, client);
  (void)co_await std::move(authorizing);
}

// --- handle record ------------------------------------------------------------------------

namespace {

// The first use of a handle's session of a partition: the endpoint's connection of the
// partition, then its storage session for the call's client.
rt::Task<drav_transport::ProtocolResult<std::shared_ptr<drav_transport::StorageSession>>> open_session(
    std::weak_ptr<RemoteEndpoint> endpoint, drav_base::Context partition, std::string client) {
  using Out = drav_transport::ProtocolResult<std::shared_ptr<drav_transport::StorageSession>>;
  // The weak reference keeps a pending session from holding its endpoint alive. Once locked,
  // `held` must last until the end, because the connection task works on the endpoint's members.
  auto held = endpoint.lock();
  if (!held) co_return Out(Err(ProtocolError::internal("remote session: the storage handle is gone")));
  auto getting = held->session_connection(partition);
  auto connection = co_await std::move(getting);
  if (!connection) co_return Out(Err(ProtocolError::internal("remote session: " + connection.error().message())));
  auto opening = connection.value()->session(partition, client);
  auto session = co_await std::move(opening);
  if (!session) co_return Out(Err(ProtocolError::internal("remote session: " + session.error().message())));
  co_return session.value();
}

}  // namespace

// Flags only add up: a call can tighten the handle's bound state but not lift it. Offline counts
// as local. A handle bound offline with a plain call gives {true, false}, an unbound handle with
// call.remote=1 gives {false, true}, and a handle bound remote with call.local=1 is refused.
Result<EffectiveFlags, std::string> StoreInternal::effective_flags(const drav_globals_t& call) const {
  // The combined check below would refuse this too; testing it first gives a message that blames
  // the call's flags alone.
  if (call.local != 0 && call.remote != 0) {
    return Err(std::string("per-call `globals.local=1` with `globals.remote=1` is not allowed; the call cannot be "
                           "both local-only and remote-only"));
  }
  const bool remote = bound_remote || call.remote != 0;
  if (!bound_offline && !bound_local && call.offline == 0 && call.local == 0) return EffectiveFlags{false, remote};
  if (remote) {
    return Err(std::string("combined bound + per-call flags require both local-only and remote-only behavior; "
                           "tighten the per-call flags so they do not contradict the handle's bound state"));
  }
  return EffectiveFlags{true, false};
}

// Nothing is connected here, so a non-null result says only that a remote is configured. The
// client id is read now and captured by value, since the opener may run later, outside this call's
// context.
std::shared_ptr<drav_transport::StorageSession> StoreInternal::remote_session_for(drav_base::Context partition) {
  if (!remote) return nullptr;
  std::string client;
  if (auto context = iface::try_execution_context()) client = context->client_id();
  std::weak_ptr<RemoteEndpoint> endpoint = remote;
  return drav_transport::StorageSession::pending(
      [endpoint, partition, client]() { return open_session(endpoint, partition, client); });
}

std::shared_ptr<drav_storage::StorageSession> StoreInternal::for_pipeline(
    std::shared_ptr<drav_transport::StorageSession> session) {
  if (!session) return nullptr;
  return std::make_shared<drav_transport::PipelineSession>(std::move(session));
}

// The count is raised before the closed flag is read, and close sets the flag before it reads
// the count: a call either sees the flag or is waited for by close.
bool StoreInternal::try_enter() {
  in_flight_.fetch_add(1, std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) {
    // The undo goes through leave() because close may have seen the raised count and be asleep; a
    // bare decrement would never wake it.
    leave();
    return false;
  }
  return true;
}

void StoreInternal::leave() {
  // fetch_sub returns the old value, so 1 marks the last call out. With two calls inside, the
  // first to leave sees 2 and returns, the second sees 1 and wakes the waiters.
  if (in_flight_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  std::vector<std::shared_ptr<rt::Semaphore>> waiters;
  {
    std::lock_guard lock(idle_mu_);
    // Swapped out under the lock so that the permits are handed out after it is released.
    waiters.swap(idle_waiters_);
  }
  for (auto& waiter : waiters) waiter->add_permits(1);
}

rt::Task<void> StoreInternal::wait_idle() {
  // A wake-up says only that the count reached zero at some moment; try_enter may have raised it
  // since, hence the loop.
  while (in_flight_.load(std::memory_order_seq_cst) != 0) {
    // Shared, because the early return below leaves the waiter in the list, where a later leave()
    // still adds a permit to it.
    auto waiter = std::make_shared<rt::Semaphore>(0);
    {
      std::lock_guard lock(idle_mu_);
      idle_waiters_.push_back(waiter);
    }
    // Read again after registering, so that a wake-up between the two reads is not lost.
    if (in_flight_.load(std::memory_order_seq_cst) == 0) co_return;
    auto waiting = waiter->acquire();
    auto permit = co_await std::move(waiting);
  }
}

// --- registry -----------------------------------------------------------------------------

std::uint64_t register_store(StoreRef store) {
  // The loop passes over 0 should the counter ever wrap around.
  std::uint64_t id = 0;
  while (id == 0) id = next_id().fetch_add(1);
  Shard& shard = shard_of(id);
  std::unique_lock lock(shard.mu);
  shard.entries[id] = std::move(store);
  return id;
}

// The returned reference keeps the store alive but does not hold off close; a call needs a
// CallGuard for that.
StoreRef lookup(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  Shard& shard = shard_of(handle);
  std::shared_lock lock(shard.mu);
  auto found = shard.entries.find(handle);
  return found == shard.entries.end() ? nullptr : found->second;
}

// Find and erase happen under one exclusive lock, so of two closes of the same number just one
// gets the store.
StoreRef unregister(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  Shard& shard = shard_of(handle);
  std::unique_lock lock(shard.mu);
  auto found = shard.entries.find(handle);
  if (found == shard.entries.end()) return nullptr;
  StoreRef out = std::move(found->second);
  shard.entries.erase(found);
  return out;
}

// One shard is locked at a time, so no lock order has to be kept.
std::vector<std::pair<std::uint64_t, StoreRef>> drain_all() {
  std::vector<std::pair<std::uint64_t, StoreRef>> out;
  for (Shard& shard : registry()) {
    std::unique_lock lock(shard.mu);
    for (auto& [id, store] : shard.entries) out.emplace_back(id, std::move(store));
    shard.entries.clear();
  }
  return out;
}

// An unknown handle and a closed one look the same to the caller. Both tests are needed, as a
// close can fall between the lookup and try_enter.
std::optional<CallGuard> CallGuard::acquire(std::uint64_t handle) {
  StoreRef store = lookup(handle);
  if (!store || !store->try_enter()) return std::nullopt;
  return CallGuard(std::move(store));
}

// --- background flush and drain -----------------------------------------------------------

namespace {

rt::Task<void> flush_stores(StoreRef store, bool durable) {
  // Maintenance may be null. Where there is some, compaction is told to stop before the flush
  // begins.
  if (store->immutable->maintenance) store->immutable->maintenance->compact_stop();
  // The close already reported success; a failure here is logged so that it is not lost.
  // Callers that need the outcome flush before they close. The keys name content that is
  // durable before they are written (see flush_stores_now), and are not written when it is not.
  auto immutable = store->immutable->store->flush(true);
  if (!immutable.ok()) {
    DRAV_LOG_ERROR("drav::storage", "Storage handle flush failed: " + immutable.error().display());
    co_return;
  }
  // `durable` governs only the keys; the content above is flushed with true either way.
  auto mutable_flushed = store->mutable_store->flush(durable);
  if (!mutable_flushed.ok()) {
    DRAV_LOG_ERROR("drav::storage", "Storage handle flush failed: " + mutable_flushed.error().display());
  }
  co_return;
}

}  // namespace

void spawn_background_flush(StoreRef store, bool durable) {
  rt::spawn_guarded(rt::with_context(iface::context_ref(iface::ExecutionContext::make_default()),
                                     flush_stores(std::move(store), durable)));
}

// Blocks the calling thread until the handles are idle. The flushes are only spawned by then, not
// finished.
void drain_in_parallel() {
  auto drained = drain_all();
  if (drained.empty()) return;
  auto drain = [](std::vector<std::pair<std::uint64_t, StoreRef>> stores) -> rt::Task<void> {
    rt::JoinSet<void> waits;
    for (auto& [id, store] : stores) {
      // The store is a parameter, not a capture: the coroutine frame owns its parameters, while
      // captures would die with this temporary lambda at the end of the statement.
      waits.spawn([](StoreRef held) -> rt::Task<void> {
        co_await held->wait_idle();
        spawn_background_flush(held, false);
      }(store));
    }
    while (auto done = co_await waits.join_next()) {
      // get() rethrows what a wait threw; it is swallowed so that the remaining handles are still
      // waited for.
      try {
        done->get();
      } catch (...) {
      }
    }
  };
  rt::block_on(drain(std::move(drained)));
}

}  // namespace drav::storage
