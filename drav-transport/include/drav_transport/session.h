#pragma once
// Storage sessions. A session is opened by a storage client's session_start for a partition
// and a name; every storage operation names its session. A connection keeps one session per
// storage client for each (partition, name) in a pool and hands its members out in turn. A
// pending session opens itself (through a factory) on first use and keeps the outcome until
// it is invalidated. Releasing the last reference to an open session stops it on the service
// in the background.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/error.h"
#include "drav_transport/traits.h"

namespace drav_transport {

namespace rt = drav_base::runtime;
using drav_base::Context;

class Connection;

class StorageSession {
 public:
  using Factory = std::function<rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>>()>;
  using Storage = std::shared_ptr<traits::Storage>;

  static std::shared_ptr<StorageSession> open(Storage storage, std::shared_ptr<Connection> connection,
                                              std::uint32_t session_id);
  static std::shared_ptr<StorageSession> pending(Factory factory);
  // An open session is stopped by a detached task; a pending one releases what it cached.
  ~StorageSession();
  StorageSession(const StorageSession&) = delete;
  StorageSession& operator=(const StorageSession&) = delete;

  bool is_open() const { return static_cast<bool>(storage_); }
  std::uint32_t session_id() const { return session_id_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  // The storage client and session id to use: at once for an open session; a pending one
  // runs its factory once and keeps the outcome (error included) until invalidate.
  rt::Task<ProtocolResult<std::pair<Storage, std::uint32_t>>> ensure();
  // Makes the connection drop its pools; a pending session also forgets its outcome.
  rt::Task<void> invalidate();

  traits::Op<std::pair<drav_base::Fragment, drav_base::Bytes>> get(drav_base::Address address);
  traits::Op<std::pair<drav_base::Fragment, drav_base::Bytes>> get_priority(drav_base::Address address);
  traits::Op<drav_base::Fragment> get_metadata(drav_base::Address address);
  traits::Done put(drav_base::Address address, drav_base::Fragment fragment, drav_base::Bytes payload);
  traits::Op<drav_base::Bytes> query(std::vector<drav_base::Address> addresses);
  traits::Op<traits::VerifyResult> verify(drav_base::Address address, bool heal);
  traits::Done copy(Context source_repository, drav_base::Address address, Context target_context);

 private:
  StorageSession() = default;
  // Lets go of the session `id` on `storage` after an operation through it lost its
  // connection; nothing when this pending session holds another one by now.
  rt::Task<void> drop_lost(const Storage& storage, std::uint32_t id);
  // What both come to: the cached outcome let go (only when it is the session `only` names, if
  // one is named) and its connection's pools dropped.
  rt::Task<void> drop_cached(std::optional<std::pair<Storage, std::uint32_t>> only);
  // Open form.
  Storage storage_;
  std::shared_ptr<Connection> connection_;
  std::uint32_t session_id_ = 0;
  // Pending form.
  Factory factory_;
  std::shared_ptr<rt::Semaphore> cache_lock_;
  std::shared_ptr<std::optional<ProtocolResult<std::shared_ptr<StorageSession>>>> cache_;
};

class SessionPool {
 public:
  explicit SessionPool(std::vector<std::shared_ptr<StorageSession>> members) : members_(std::move(members)) {}
  // Round robin over the members.
  std::shared_ptr<StorageSession> choose();
  const std::vector<std::shared_ptr<StorageSession>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<StorageSession>> members_;
  std::atomic<std::size_t> next_{0};
};

class StorageConnector {
 public:
  explicit StorageConnector(std::vector<std::shared_ptr<traits::Storage>> clients);

  const std::vector<std::shared_ptr<traits::Storage>>& clients() const { return clients_; }
  // The live pool of the key and one of its sessions, starting one session per storage
  // client when there is none.
  rt::Task<ProtocolResult<std::pair<std::shared_ptr<SessionPool>, std::shared_ptr<StorageSession>>>> session(
      std::shared_ptr<Connection> connection, Context partition, std::string name);
  bool is_partition_authorized(Context partition);

 private:
  std::vector<std::shared_ptr<traits::Storage>> clients_;
  std::mutex mu_;
  std::map<std::pair<Context, std::string>, std::weak_ptr<SessionPool>> pools_;
  std::set<Context> authorized_partitions_;
};

}  // namespace drav_transport
