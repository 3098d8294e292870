/*
 * Keeps a process-wide registry of connections, keyed by URL and identity, and the state each
 * connection shares among its users: the readiness of four services, cached clients and storage
 * session pools. Getting a revision, lock, repository or storage session first waits for that
 * service's readiness, then goes to the cache, the protocol or the storage connector. A readiness
 * failure marks the connection failed and takes it out of the registry, so the next lookup misses
 * it. Shutdown detaches the whole registry first, then for each connection ends the connection
 * task, closes the storage clients and drops the pools, in that order.
 */
#include "drav_transport/connection.h"

#include <cstdlib>

#include <thread>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/protocol.h"
#include "drav_transport/remote_module.h"
#include "drav_transport/session.h"

namespace drav_transport {

namespace {

constexpr const char* kTarget = "drav_transport::connection";

using Key = std::pair<std::string, std::string>;
// Guards g_registry. Code here moves connections out of the map under it and lets their last
// references go after it is released, so that no connection's destructor runs with it held.
std::mutex g_registry_mu;
// Disengaged until the first add_connection and again after drop_connections; find_connection then
// returns null.
std::optional<std::map<Key, std::shared_ptr<Connection>>> g_registry;

ProtocolError cancelled() { return ProtocolError::internal("connection cancelled"); }

// The URL a per-repository service is opened on: the environment's endpoint for it when
// named, else the remote itself.
std::string service_url(const Connection& c, const std::optional<std::string> types::Endpoint::*field) {
  // The member pointer picks which endpoint field to read, so the revision and lock clients share
  // this fallback. A field that is set but empty counts as not named.
  if (c.environment.endpoint) {
    const auto& v = (*c.environment.endpoint).*field;
    if (v && !v->empty()) return *v;
  }
  return c.remote.as_str();
}

}  // namespace

// ---- readiness ----------------------------------------------------------------------------

void ServiceReady::complete(ProtocolResult<void> outcome) {
  {
    std::lock_guard lock(cell_.mutex());
    if (outcome_) return;  // the first outcome stays; this one is released
    outcome_.emplace(std::move(outcome));
  }
  // Wakes the waiters after the mutex is released, since each of them takes it again to read the
  // outcome.
  cell_.notify_all();
}

bool ServiceReady::is_complete() {
  std::lock_guard lock(cell_.mutex());
  return outcome_.has_value();
}

// Hands out a copy of the outcome, so several waiters, early or late, get the same result. The
// loop tests again after each wake-up.
rt::Task<ProtocolResult<void>> ServiceReady::wait() {
  for (;;) {
    {
      std::lock_guard lock(cell_.mutex());
      if (outcome_) co_return *outcome_;
    }
    // The lock above is released by now, so an outcome may arrive before the task parks; the
    // predicate is there to catch that. It reads outcome_ without locking by itself.
    co_await cell_.park([this] { return outcome_.has_value(); });
  }
}

// ---- the connection -----------------------------------------------------------------------

Connection::Connection(Url r, std::string a, std::string i, types::EnvironmentConfig e,
                       std::shared_ptr<traits::Protocol> p)
    : remote(std::move(r)), auth_url(std::move(a)), identity(std::move(i)), environment(std::move(e)),
      protocol(std::move(p)) {}

Connection::~Connection() {
  // The connection task and every per-service task held the connection, so they have ended
  // (or this runs on the connection task's last step): nothing is left to wait for. Abort what
  // is registered and settle readiness that never got an outcome.
  if (connect_task_) {
    connect_task_->first.abort();
    std::lock_guard lock(connect_task_->second->mu);
    for (auto& t : connect_task_->second->tasks) t.abort();
    connect_task_->second->tasks.clear();
  }
  // complete keeps the first outcome, so a service that is already settled is unaffected.
  for (auto* r : {&storage_ready, &revision_ready, &lock_ready, &repository_ready})
    (*r)->complete(drav_base::Err(cancelled()));
}

// Sets the flag without touching the registry, so it takes no lock. The stale entry is skipped, or
// erased, by a later find_connection.
void set_connection_failed_flag(Connection& connection) noexcept { connection.failed.store(true); }

// The exchange lets one caller through. If the flag was already set by cancel_connect or
// set_connection_failed_flag, this returns at once and the registry entry is left to
// find_connection.
void Connection::mark_failed() {
  if (failed.exchange(true)) return;
  // Declared outside the locked block and released at the end of the function: the registry may
  // hold the last reference, and this object must outlive the log line below that reads remote.
  std::vector<std::shared_ptr<Connection>> removed;
  {
    std::lock_guard lock(g_registry_mu);
    if (g_registry) {
      for (auto it = g_registry->begin(); it != g_registry->end();) {
        // Compares the pointer, as the connection does not store its key, and goes on after a
        // match so that an entry under another key goes too.
        if (it->second.get() == this) {
          removed.push_back(std::move(it->second));
          it = g_registry->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  DRAV_LOG_WARN(kTarget, "Connection to " + remote.as_str() + " failed");
}

// Stops the connection task and its per-service tasks, then fails the readiness still open so that
// waiters wake up. A later call finds connect_task_ empty and returns success. The permit is held
// until the coroutine ends, so it also covers the wait for the task.
rt::Task<ProtocolResult<void>> Connection::cancel_connect() {
  auto permit = co_await connect_task_lock_.acquire();
  if (!connect_task_) co_return ProtocolResult<void>{};
  auto [handle, list] = std::move(*connect_task_);
  // Moving out of an optional leaves it engaged, so it is reset explicitly for the next caller's
  // test.
  connect_task_.reset();
  failed.store(true);
  handle.abort();
  {
    std::lock_guard lock(list->mu);
    for (auto& t : list->tasks) t.abort();
    list->tasks.clear();
  }
  for (auto* r : {&storage_ready, &revision_ready, &lock_ready, &repository_ready})
    (*r)->complete(drav_base::Err(cancelled()));
  // The connection task cannot wait for its own end.
  auto* current = rt::detail::current_task();
  // Equal pointers mean this coroutine runs inside the connection task, and awaiting the handle
  // would then suspend forever.
  if (static_cast<rt::detail::Completion*>(current) != handle.completion()) {
    try {
      // Once this returns the task has ended, which is what lets shut_down close the storage
      // clients afterwards without the task still working beside it.
      co_await handle;
    } catch (...) {
      // Finished, cancelled or failed: all the same here.
    }
  }
  co_return ProtocolResult<void>{};
}

// Takes no permit, unlike cancel_connect, and therefore relies on the order stated below.
void Connection::set_connect_task(rt::JoinHandle<void> task, std::shared_ptr<TaskList> list) {
  // Called once by connect, before anyone can cancel.
  connect_task_.emplace(std::move(task), std::move(list));
}

void Connection::add_storage(std::shared_ptr<traits::Storage> storage) {
  std::lock_guard lock(storages_mu_);
  if (!storages_) storages_.emplace();
  storages_->push_back(std::move(storage));
}

// Hands over what add_storage has gathered and leaves nothing behind: a second call with no add in
// between gives an empty vector.
std::vector<std::shared_ptr<traits::Storage>> Connection::take_storages() {
  std::lock_guard lock(storages_mu_);
  auto out = storages_ ? std::move(*storages_) : std::vector<std::shared_ptr<traits::Storage>>{};
  storages_.reset();
  return out;
}

void Connection::set_storage_connector(std::shared_ptr<StorageConnector> connector) {
  // Declared before the lock, so destroyed after it: the previous connector is torn down with
  // connector_mu_ already free.
  std::shared_ptr<StorageConnector> old;
  std::unique_lock lock(connector_mu_);
  old = std::exchange(storage_connector_, std::move(connector));
}

// Has to happen before repository_ready completes with success, or repository() answers "not
// connected".
void Connection::set_repository(std::shared_ptr<traits::Repository> client) {
  std::lock_guard lock(repository_mu_);
  repository_ = std::move(client);
}

// Replaces an earlier client for the same id. From here on revision() returns this one without
// asking the protocol.
void Connection::put_revision(Context id, std::shared_ptr<traits::Revision> client) {
  std::lock_guard lock(clients_mu_);
  revisions_[id] = std::move(client);
}

void Connection::put_lock(Context id, std::shared_ptr<traits::Lock> client) {
  std::lock_guard lock(clients_mu_);
  locks_[id] = std::move(client);
}

// ---- service clients ----------------------------------------------------------------------

rt::Task<ProtocolResult<std::shared_ptr<traits::Revision>>> Connection::revision(Context repository_id) {
  auto ready = co_await revision_ready->wait();
  if (!ready) {
    mark_failed();
    co_return drav_base::Err(std::move(ready).error());
  }
  {
    // The mutex is held for the lookup alone, not across the co_await below, since a coroutine may
    // resume on another thread. Two callers that both miss therefore each create a client; the
    // later one stays in the cache and both work with their own.
    std::lock_guard lock(clients_mu_);
    if (auto it = revisions_.find(repository_id); it != revisions_.end()) co_return it->second;
  }
  // The client gets a weak reference: the connection owns its cached clients, and a strong one
  // back would keep both alive for good.
  auto creating = protocol->revision(weak_from_this(), service_url(*this, &types::Endpoint::revision_url), auth_url,
                                     identity, repository_id);
  auto created = co_await std::move(creating);
  // A failed creation neither marks the connection failed nor caches anything, so the next call
  // tries again.
  if (!created) co_return drav_base::Err(std::move(created).error());
  put_revision(repository_id, created.value());
  co_return std::move(created).value();
}

// Follows the same steps as revision(), with its own readiness, map and endpoint field; the two
// caches share clients_mu_.
rt::Task<ProtocolResult<std::shared_ptr<traits::Lock>>> Connection::lock(Context repository_id) {
  auto ready = co_await lock_ready->wait();
  if (!ready) {
    mark_failed();
    co_return drav_base::Err(std::move(ready).error());
  }
  {
    std::lock_guard guard(clients_mu_);
    if (auto it = locks_.find(repository_id); it != locks_.end()) co_return it->second;
  }
  auto creating =
      protocol->lock(weak_from_this(), service_url(*this, &types::Endpoint::lock_url), auth_url, identity, repository_id);
  auto created = co_await std::move(creating);
  if (!created) co_return drav_base::Err(std::move(created).error());
  put_lock(repository_id, created.value());
  co_return std::move(created).value();
}

// Waits for no readiness and goes straight to the remote, without asking the environment for an
// endpoint.
rt::Task<ProtocolResult<std::shared_ptr<traits::Admin>>> Connection::admin(Context repository_id) {
  {
    std::lock_guard lock(clients_mu_);
    if (auto it = admins_.find(repository_id); it != admins_.end()) co_return it->second;
  }
  auto creating = protocol->admin(weak_from_this(), remote.as_str(), auth_url, identity, repository_id);
  auto created = co_await std::move(creating);
  if (!created) co_return drav_base::Err(std::move(created).error());
  {
    std::lock_guard lock(clients_mu_);
    admins_[repository_id] = created.value();
  }
  co_return std::move(created).value();
}

rt::Task<ProtocolResult<std::shared_ptr<traits::Repository>>> Connection::repository() {
  auto ready = co_await repository_ready->wait();
  if (!ready) {
    mark_failed();
    co_return drav_base::Err(std::move(ready).error());
  }
  std::lock_guard lock(repository_mu_);
  // Readiness and the client are set separately, so success alone does not prove that a client is
  // there.
  if (!repository_) co_return drav_base::Err(ProtocolError::internal("not connected"));
  co_return repository_;
}

rt::Task<ProtocolResult<std::shared_ptr<Connection>>> Connection::connect_module(Context repository_id) {
  auto parsed = parse(remote.as_str());
  if (!parsed) co_return drav_base::Err(std::move(parsed).error());
  // Looks up the parsed URL text, the same text handed to connect below, so that both spell the
  // key alike. A healthy connection is returned whatever repository_id is; the id matters when a
  // new one is opened.
  if (auto found = find_connection(parsed.value().first.as_str(), identity)) co_return found;
  auto connecting = connect(parsed.value().first.as_str(), identity, repository_id, MAX_STORAGE_CONNECTIONS);
  co_return co_await std::move(connecting);
}

// ---- sessions -----------------------------------------------------------------------------

ProtocolResult<std::shared_ptr<StorageConnector>> Connection::storage_connector() {
  // Readers share the lock. The returned shared_ptr keeps the connector alive even if
  // set_storage_connector replaces it meanwhile.
  std::shared_lock lock(connector_mu_);
  if (!storage_connector_) return drav_base::Err(ProtocolError::internal("not connected"));
  return storage_connector_;
}

rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> Connection::session(Context partition, std::string name) {
  auto ready = co_await storage_ready->wait();
  if (!ready) {
    mark_failed();
    co_return drav_base::Err(std::move(ready).error());
  }
  auto connector = storage_connector();
  if (!connector) co_return drav_base::Err(std::move(connector).error());
  // Passes a strong reference, so the connection must already be owned by a shared_ptr. The stored
  // pool holds the connection in turn, a cycle that release_session or invalidate_all_sessions
  // breaks.
  auto starting = connector.value()->session(shared_from_this(), partition, name);
  auto started = co_await std::move(starting);
  if (!started) co_return drav_base::Err(std::move(started).error());
  auto [pool, session] = std::move(started).value();
  // Receives an earlier pool for the same partition and name, and releases it once sessions_mu_ is
  // free.
  std::shared_ptr<SessionPool> replaced;
  {
    std::lock_guard lock(sessions_mu_);
    auto& slot = sessions_[{partition, std::move(name)}];
    replaced = std::exchange(slot, std::move(pool));
  }
  co_return session;
}

void Connection::release_session(Context partition, const std::string& name) {
  std::shared_ptr<SessionPool> removed;
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find({partition, name});
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
  // `removed` is released after the lock: its sessions that nobody holds stop now.
}

void Connection::invalidate_all_sessions() {
  std::map<std::pair<Context, std::string>, std::shared_ptr<SessionPool>> removed;
  {
    std::lock_guard lock(sessions_mu_);
    // The swap keeps the lock short. The pools go when the function ends and may drop the last
    // reference to this connection, so no member is used after this block.
    removed.swap(sessions_);
  }
}

// Proves access by opening a session when the connector does not yet list the partition, then
// drops its pool. A pool already stored under the same partition and name is replaced and removed
// on the way.
rt::Task<ProtocolResult<void>> Connection::ensure_partition_authorized(Context partition, std::string name) {
  auto ready = co_await storage_ready->wait();
  if (!ready) {
    mark_failed();
    co_return drav_base::Err(std::move(ready).error());
  }
  auto connector = storage_connector();
  if (!connector) co_return drav_base::Err(std::move(connector).error());
  if (connector.value()->is_partition_authorized(partition)) co_return ProtocolResult<void>{};
  auto opening = session(partition, name);
  auto opened = co_await std::move(opening);
  if (!opened) co_return drav_base::Err(std::move(opened).error());
  release_session(partition, name);
  co_return ProtocolResult<void>{};
}

// ---- registry -----------------------------------------------------------------------------

ProtocolResult<std::pair<Url, std::shared_ptr<traits::Protocol>>> parse(std::string_view text) {
  if (text.empty()) return drav_base::Err(ProtocolError::internal("no remote URL"));
  // Text without "://" gets the dravs scheme: "depot" is read as the host of a dravs URL. The
  // error messages below quote this completed text.
  std::string full = text.find("://") == std::string_view::npos ? "dravs://" + std::string(text) : std::string(text);
  auto url = Url::parse(full);
  if (!url)
    return drav_base::Err(ProtocolError::internal_with_context(std::move(url).error(), "remote " + full + " is invalid"));
  auto protocol = find_protocol(url.value().scheme());
  if (!protocol)
    return drav_base::Err(
        ProtocolError::internal_with_context(std::move(protocol).error(), "remote " + full + " is invalid"));
  return std::make_pair(std::move(url).value(), std::move(protocol).value());
}

void add_connection(const std::string& url, const std::string& identity, std::shared_ptr<Connection> connection) {
  // A process that ends without stopping the library drops its connections on the way out.
  // Registered once a connection exists, after the TLS library registered its own clean-up,
  // this runs before that clean-up.
  static std::once_flag exit_handler;
  // Exit handlers run in the reverse order of their registration, which is why the moment of
  // registering matters.
  std::call_once(exit_handler, [] { std::atexit([] { drop_connections(); }); });
  std::shared_ptr<Connection> replaced;
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) g_registry.emplace();
  auto& slot = (*g_registry)[{url, identity}];
  // A previous connection under this key leaves the registry but lives on while others hold it.
  replaced = std::exchange(slot, std::move(connection));
}

std::shared_ptr<Connection> find_connection(const std::string& url, const std::string& identity) {
  std::shared_ptr<Connection> removed;
  std::lock_guard lock(g_registry_mu);
  if (!g_registry) return nullptr;
  // With an identity the key must match exactly, and a failed entry is erased on the way, so the
  // caller can open a fresh one.
  if (!identity.empty()) {
    auto it = g_registry->find({url, identity});
    if (it == g_registry->end()) return nullptr;
    if (it->second->failed.load()) {
      removed = std::move(it->second);
      g_registry->erase(it);
      return nullptr;
    }
    return it->second;
  }
  // Without an identity, the first healthy connection to the URL serves. The map is ordered by
  // URL, then identity: with "a" failed and "b" healthy, "b" is returned and "a" stays in the map.
  for (auto& [key, c] : *g_registry)
    if (key.first == url && !c->failed.load()) return c;
  return nullptr;
}

namespace {

// Takes the map by value, so the coroutine itself keeps the connections alive. They are shut down
// one after another.
rt::Task<void> shut_down(std::map<Key, std::shared_ptr<Connection>> connections) {
  for (auto& [key, c] : connections) {
    auto cancelling = c->cancel_connect();
    [[maybe_unused]] auto cancelled_result = co_await std::move(cancelling);
    auto connector = c->storage_connector();
    // A connection that never got its connector has no storage clients to close.
    if (connector) {
      for (auto& client : connector.value()->clients()) {
        auto closing = client->close();
        co_await std::move(closing);
      }
    }
    // Pools hold their connection: dropping them lets it go.
    c->invalidate_all_sessions();
  }
}

}  // namespace

void drop_connections() {
  std::optional<std::map<Key, std::shared_ptr<Connection>>> taken;
  {
    // The map leaves the registry before the shutdown runs, so that the shutdown's own
    // failure marks find no registry to wait for.
    std::lock_guard lock(g_registry_mu);
    taken = std::move(g_registry);
    // A moved-from optional is still engaged; the reset makes later lookups see no registry, and a
    // later add starts a new one.
    g_registry.reset();
  }
  if (taken && !taken->empty()) {
    // Run on a thread of its own, which may block on the runtime whoever the caller is.
    auto context = rt::try_drav_context();
    // The lambda captures locals by reference, which holds because the join below outlasts the
    // thread's work.
    std::thread worker([&] {
      rt::ContextScope scope(context);
      rt::block_on(shut_down(std::move(*taken)));
    });
    worker.join();
  }
  // The storage streams' threads and the threads that drive the QUIC connections end before
  // the shutdown goes on: one still running when the process exits would meet the TLS library
  // already cleaned up by its exit handler. Without the module loaded there are none.
  if (const remote::Module* module = remote::loaded_module()) module->end_client_threads(10'000);
}

}  // namespace drav_transport
