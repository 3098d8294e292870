#pragma once
// Storage handles: a caller's direct access to a pair of stores (the immutable content store
// and the mutable key/value store) of a repository directory or fresh in memory, optionally
// with a remote. Handles live in a process-wide registry under numbers that are never reused;
// every call on a handle holds its call guard, which close and the shutdown drain wait out
// before the stores are flushed in the background.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/stores.h"
#include "drav_storage/remote/storage_session.h"
#include "drav_transport/connection.h"
#include "drav_transport/session.h"

namespace drav::storage {

namespace rt = drav_base::runtime;

// The remote of a handle: one connection per partition for storage sessions and one for the
// administrative service, each made on first use and kept for the endpoint's life.
class RemoteEndpoint {
 public:
  RemoteEndpoint(std::string url, std::optional<std::string> identity)
      : url_(std::move(url)), identity_(std::move(identity)) {}

  const std::string& url() const { return url_; }
  rt::Task<drav_base::Result<std::shared_ptr<drav_transport::Connection>, drav_storage::ProtocolError>>
  session_connection(drav_base::Context partition);
  rt::Task<drav_base::Result<std::shared_ptr<drav_transport::traits::Admin>, drav_storage::ProtocolError>> admin(
      drav_base::Context partition);
  // Authorizes the partition on its connection; failures are dropped.
  rt::Task<void> ensure_authorized(drav_base::Context partition);

 private:
  using Connections = std::map<drav_base::Context, std::shared_ptr<drav_transport::Connection>>;
  rt::Task<drav_base::Result<std::shared_ptr<drav_transport::Connection>, drav_storage::ProtocolError>> connection_in(
      rt::Semaphore& lock, Connections& connections, drav_base::Context partition);

  std::string url_;
  std::optional<std::string> identity_;
  rt::Semaphore sessions_lock_{1};
  Connections sessions_;
  rt::Semaphore admin_lock_{1};
  Connections admins_;
};

// Whether a call runs against the local stores only, the remote only, or both.
struct EffectiveFlags {
  bool local_only = false;
  bool remote_only = false;
};

class StoreInternal {
 public:
  std::string identity;
  std::shared_ptr<drav_revision::repository::ImmutableStoreHandle> immutable;
  std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store;
  std::shared_ptr<RemoteEndpoint> remote;
  bool bound_offline = false, bound_local = false, bound_remote = false;

  std::shared_ptr<drav_storage::ImmutableStore> store() const { return immutable->store; }

  // The rule that combines the handle's bound flags with the call's; the text of the
  // refusal when they contradict each other.
  drav_base::Result<EffectiveFlags, std::string> effective_flags(const drav_globals_t& call) const;

  // A session of the partition on the handle's remote, opened on first use (concurrent users
  // wait for one opening) with the client id of the running call; none without a remote.
  std::shared_ptr<drav_transport::StorageSession> remote_session_for(drav_base::Context partition);
  // The same session as the content pipeline takes it.
  static std::shared_ptr<drav_storage::StorageSession> for_pipeline(std::shared_ptr<drav_transport::StorageSession> s);

  // The call guard: the in-flight count and the closed flag.
  bool try_enter();
  void leave();
  // Completes once no call holds the guard.
  rt::Task<void> wait_idle();
  void mark_closed() { closed_.store(true, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<bool> closed_{false};
  std::mutex idle_mu_;
  std::vector<std::shared_ptr<rt::Semaphore>> idle_waiters_;
};

using StoreRef = std::shared_ptr<StoreInternal>;

// The registry.
std::uint64_t register_store(StoreRef store);
StoreRef lookup(std::uint64_t handle);
StoreRef unregister(std::uint64_t handle);
std::vector<std::pair<std::uint64_t, StoreRef>> drain_all();

// Holds the call guard of one handle for a call.
class CallGuard {
 public:
  static std::optional<CallGuard> acquire(std::uint64_t handle);
  CallGuard(CallGuard&& other) noexcept : store_(std::move(other.store_)) {}
  CallGuard& operator=(CallGuard&&) = delete;
  ~CallGuard() {
    if (store_) store_->leave();
  }
  const StoreRef& store() const { return store_; }

 private:
  explicit CallGuard(StoreRef store) : store_(std::move(store)) {}
  StoreRef store_;
};

// Stops compaction and flushes both stores in a guarded background task of a fresh context;
// failures are logged, nobody waits for them here.
void spawn_background_flush(StoreRef store, bool durable);

// The storage drain of shutdown: every handle is taken out of the registry, its calls are
// waited out and its stores are flushed in the background.
void drain_in_parallel();

}  // namespace drav::storage
