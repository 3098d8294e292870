#pragma once
// Connections to remotes. `connect` gives every operation of the process that reaches one
// remote with one identity the same shared Connection: it asks the remote for its
// environment, settles the identity, registers the connection and returns it at once, while
// a background task authorizes the identity and opens the service clients (storage,
// revision, lock, repository). The accessors wait until the client they need is ready.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/error.h"
#include "drav_transport/traits.h"
#include "drav_transport/types.h"
#include "drav_transport/url.h"
#include "drav_transport/util/wait_cell.h"

namespace drav_transport {

namespace rt = drav_base::runtime;
using drav_base::Context;

class StorageConnector;
class StorageSession;
class SessionPool;

inline constexpr std::uint64_t MAX_STORAGE_CONNECTIONS = 10;

// The one-shot readiness of one service of a connection: the first completion wins, and
// every wait after it returns that outcome (a copy of the error).
class ServiceReady {
 public:
  static std::shared_ptr<ServiceReady> make() { return std::make_shared<ServiceReady>(); }
  void complete(ProtocolResult<void> outcome);
  rt::Task<ProtocolResult<void>> wait();
  bool is_complete();

 private:
  util::WaitCell cell_;
  std::optional<ProtocolResult<void>> outcome_;  // under cell_.mutex()
};

// Abort handles of a connection's per-service tasks.
struct TaskList {
  std::mutex mu;
  std::vector<rt::JoinHandle<void>> tasks;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Url remote, std::string auth_url, std::string identity, types::EnvironmentConfig environment,
             std::shared_ptr<traits::Protocol> protocol);
  // Settles every readiness that never got an outcome and reaps the connection task.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Url remote;
  const std::string auth_url;  // "" when the environment names none
  const std::string identity;  // "" when none
  const types::EnvironmentConfig environment;
  const std::shared_ptr<traits::Protocol> protocol;
  const std::shared_ptr<ServiceReady> storage_ready = ServiceReady::make();
  const std::shared_ptr<ServiceReady> revision_ready = ServiceReady::make();
  const std::shared_ptr<ServiceReady> lock_ready = ServiceReady::make();
  const std::shared_ptr<ServiceReady> repository_ready = ServiceReady::make();
  std::atomic<bool> failed{false};

  // Marks the connection failed once (later calls do nothing) and takes it out of the
  // registry, so the next connect to the remote builds a new one.
  void mark_failed();
  // Stops the background work: aborts the connection task and the per-service tasks,
  // completes the readiness cells that have no outcome with "connection cancelled", and
  // waits for the connection task. A second call returns at once.
  rt::Task<ProtocolResult<void>> cancel_connect();

  // Service clients; per-repository ones are created on first use through the protocol.
  rt::Task<ProtocolResult<std::shared_ptr<traits::Revision>>> revision(Context repository_id);
  rt::Task<ProtocolResult<std::shared_ptr<traits::Lock>>> lock(Context repository_id);
  rt::Task<ProtocolResult<std::shared_ptr<traits::Admin>>> admin(Context repository_id);
  rt::Task<ProtocolResult<std::shared_ptr<traits::Repository>>> repository();
  // A connection to the same remote for another repository: the registered one, or a new one.
  rt::Task<ProtocolResult<std::shared_ptr<Connection>>> connect_module(Context repository_id);

  // Storage sessions, pooled per (partition, name) over all storage clients.
  rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> session(Context partition, std::string name);
  ProtocolResult<std::shared_ptr<StorageConnector>> storage_connector();
  void release_session(Context partition, const std::string& name);
  void invalidate_all_sessions();
  rt::Task<ProtocolResult<void>> ensure_partition_authorized(Context partition, std::string name);

  // Background work, state of the connection task (set by connect).
  void set_connect_task(rt::JoinHandle<void> task, std::shared_ptr<TaskList> list);
  void add_storage(std::shared_ptr<traits::Storage> storage);
  std::vector<std::shared_ptr<traits::Storage>> take_storages();
  void set_storage_connector(std::shared_ptr<StorageConnector> connector);
  void set_repository(std::shared_ptr<traits::Repository> client);
  void put_revision(Context id, std::shared_ptr<traits::Revision> client);
  void put_lock(Context id, std::shared_ptr<traits::Lock> client);

 private:
  std::mutex storages_mu_;
  std::optional<std::vector<std::shared_ptr<traits::Storage>>> storages_;
  std::shared_mutex connector_mu_;
  std::shared_ptr<StorageConnector> storage_connector_;
  std::mutex clients_mu_;
  std::unordered_map<Context, std::shared_ptr<traits::Revision>> revisions_;
  std::unordered_map<Context, std::shared_ptr<traits::Admin>> admins_;
  std::unordered_map<Context, std::shared_ptr<traits::Lock>> locks_;
  std::mutex repository_mu_;
  std::shared_ptr<traits::Repository> repository_;
  std::mutex sessions_mu_;
  std::map<std::pair<Context, std::string>, std::shared_ptr<SessionPool>> sessions_;
  rt::Semaphore connect_task_lock_{1};
  std::optional<std::pair<rt::JoinHandle<void>, std::shared_ptr<TaskList>>> connect_task_;
};

// Parses a remote text ("dravs://" is assumed when it has no "://") and finds the protocol
// of its scheme.
ProtocolResult<std::pair<Url, std::shared_ptr<traits::Protocol>>> parse(std::string_view text);

// The process-wide registry: one connection per (URL text, identity).
void add_connection(const std::string& url, const std::string& identity, std::shared_ptr<Connection> connection);
// The live connection of the key; with an empty identity, the first live one of the URL
// under any identity. A failed connection found by its exact key leaves the registry.
std::shared_ptr<Connection> find_connection(const std::string& url, const std::string& identity);
// Shutdown: cancels every registered connection and closes its storage clients. Blocks.
void drop_connections();

// A shared connection to `remote` for `identity` ("" for none) and `repository_id` (nil for
// none), with `storage_connections` storage clients (clamped to 1..10).
rt::Task<ProtocolResult<std::shared_ptr<Connection>>> connect(std::string remote, std::string identity,
                                                               Context repository_id,
                                                               std::uint64_t storage_connections);

// Sets the failed flag alone, without the other steps of mark_failed.
void set_connection_failed_flag(Connection& connection) noexcept;

}  // namespace drav_transport
