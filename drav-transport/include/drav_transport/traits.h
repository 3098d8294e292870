/*
 * An awaited Protocol opener gives a shared client with its URL, credentials and, for most
 * services, its repository already bound, so later calls pass only what varies. The environment
 * client needs just a URL, and its reply can name the service URLs the other openers take. Storage
 * has a second level: session_start gives an id that its data operations carry, until session_stop
 * ends the session and close ends the client. A result holds either a value or a ProtocolError, so
 * callers test it before taking the value. The interfaces hold no state of their own.
 */
#pragma once
// The service interfaces through which the library talks to a remote: a Protocol opens the
// clients of one remote; Storage, Revision, Repository, Lock, Admin and Environment are the
// clients. Every operation is asynchronous and fails with a ProtocolError (Storage::close
// cannot fail); implementations are shared and keep their own synchronisation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/fragment.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/typed_bytes.h"
#include "drav_transport/error.h"
#include "drav_transport/types.h"

namespace drav_transport {

// The declaration is enough here because Connection appears only inside weak_ptr parameters, which
// accept an incomplete type.
class Connection;

namespace traits {

namespace rt = drav_base::runtime;
using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;
using drav_base::Hash;

// Two steps lie between a call and its value: awaiting the task yields a ProtocolResult, and that
// result may hold an error instead of a T. Done is the same with nothing to return on success.
template <class T>
using Op = rt::Task<ProtocolResult<T>>;
using Done = rt::Task<ProtocolResult<void>>;

struct VerifyResult {
  bool corrupted = false;
  std::uint8_t healed = 0;  // 0, 1, or 2 for any other reply value
};

// A session id belongs with the client that issued it; StorageSession therefore keeps the two
// together. Arguments are passed by value because an implementation can be a coroutine: its frame
// then owns them across suspensions, where a reference could outlive the caller's object.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual Op<std::uint32_t> session_start(Context partition, std::string name) = 0;
  virtual Done session_stop(std::uint32_t session) = 0;
  virtual Op<std::pair<Fragment, Bytes>> get(std::uint32_t session, Address address) = 0;
  // As get, unless the implementation has a quicker path.
  virtual Op<std::pair<Fragment, Bytes>> get_priority(std::uint32_t session, Address address) {
    // The call is virtual, so a class that overrides only get serves both entry points, and the
    // task returned is get's own.
    return get(session, address);
  }
  // Gives the record that get returns first, without the payload.
  virtual Op<Fragment> get_metadata(std::uint32_t session, Address address) = 0;
  virtual Done put(std::uint32_t session, Address address, Fragment fragment, Bytes payload) = 0;
  // One result byte per reply entry.
  virtual Op<Bytes> query(std::uint32_t session, std::vector<Address> addresses) = 0;
  virtual Op<VerifyResult> verify(std::uint32_t session, Address address, bool heal) = 0;
  virtual Done copy(std::uint32_t session, Context source_repository, Address address, Context target_context) = 0;
  virtual Op<Hash> mutable_load(std::uint32_t session, Hash key, std::uint8_t key_kind) = 0;
  virtual Done mutable_store(std::uint32_t session, Hash key, Hash value, std::uint8_t key_kind) = 0;
  // The reply is a single Hash, with no separate flag as in Revision::branch_metadata_set, so the
  // caller judges the outcome from that hash.
  virtual Op<Hash> mutable_compare_and_swap(std::uint32_t session, Hash key, Hash expected, Hash new_value,
                                            std::uint8_t key_kind) = 0;
  // Ends the client; completes at once unless the implementation holds a connection.
  virtual rt::Task<void> close() { co_return; }
};

// No call names a repository, since Protocol::revision takes the repository id when the client is
// opened.
class Revision {
 public:
  virtual ~Revision() = default;
  virtual Op<Hash> branch_create(Context id, std::string name, std::string category, std::string creator,
                                 std::vector<types::BranchPoint> stack) = 0;
  virtual Done branch_delete(Context id) = 0;
  virtual Op<types::BranchQueryResult> branch_query(std::optional<Context> id, std::optional<std::string> name) = 0;
  virtual Op<types::BranchPushResult> branch_push(Context branch, Hash revision, bool force,
                                                  bool fast_forward_merge) = 0;
  virtual Op<std::vector<types::RemoteBranch>> branch_list() = 0;
  // The start is either a branch with a revision number or a revision hash. The response carries a
  // forward and a backward signature beside its items.
  virtual Op<types::RevisionListResponse> revision_list(types::RevisionListStart start) = 0;
  virtual Op<Hash> branch_metadata_get(Context id) = 0;
  // Takes the value the caller believes is current along with the new one, and answers with a flag
  // and a hash.
  virtual Op<std::pair<bool, Hash>> branch_metadata_set(Context id, Hash expected, Hash new_value) = 0;
};

// Opened without a repository id, unlike Revision, Lock and Admin, so the calls that concern one
// repository name it themselves.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Op<types::RepositoryData> create(Context id, std::string name, std::string description,
                                           Context default_branch_id, std::string default_branch_name,
                                           std::optional<std::string> creator) = 0;
  virtual Done remove(Context id) = 0;  // "delete"
  virtual Op<types::RepositoryData> query(std::variant<Context, std::string> id_or_name) = 0;
  virtual Op<std::vector<types::RepositoryData>> list() = 0;
  virtual Op<Hash> metadata_get(Context id) = 0;
  // The reply has no success flag: it carries the hash the service holds afterwards, which the
  // caller can compare with new_value.
  virtual Op<types::MetadataSetReply> metadata_set(Context id, Hash expected, Hash new_value) = 0;
};

class Lock {
 public:
  virtual ~Lock() = default;
  virtual Op<std::vector<types::LockData>> lock(std::vector<types::LockResource> resources,
                                                std::optional<std::string> owner) = 0;
  // The three filters are independent optionals, so an implementation has to accept any
  // combination, including none.
  virtual Op<std::vector<types::LockData>> query(std::optional<Context> branch, std::optional<std::string> owner,
                                                 std::optional<std::string> path) = 0;
  virtual Op<std::vector<types::LockData>> status(std::vector<types::LockResource> resources) = 0;
  // Returns resources without owner or lock time, where the other three calls return full LockData
  // records.
  virtual Op<std::vector<types::LockResource>> unlock(std::vector<types::LockResource> resources) = 0;
};

class Admin {
 public:
  virtual ~Admin() = default;
  virtual Done obliterate(Address address) = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  virtual Op<types::EnvironmentConfig> get() = 0;
};

// Opens the service clients of one remote. The connection is a weak reference (possibly
// empty), so clients never keep their connection alive.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual Op<std::shared_ptr<Storage>> storage(std::weak_ptr<Connection> connection, std::string url,
                                               std::string auth_url, std::string identity, Context repository_id,
                                               std::uint64_t index) = 0;
  virtual Op<std::shared_ptr<Revision>> revision(std::weak_ptr<Connection> connection, std::string url,
                                                 std::string auth_url, std::string identity,
                                                 Context repository_id) = 0;
  virtual Op<std::shared_ptr<Repository>> repository(std::weak_ptr<Connection> connection, std::string url,
                                                     std::string auth_url, std::string identity) = 0;
  virtual Op<std::shared_ptr<Admin>> admin(std::weak_ptr<Connection> connection, std::string url,
                                           std::string auth_url, std::string identity, Context repository_id) = 0;
  virtual Op<std::shared_ptr<Lock>> lock(std::weak_ptr<Connection> connection, std::string url,
                                         std::string auth_url, std::string identity, Context repository_id) = 0;
  // Takes no auth URL or identity, so it can be called before either is known; the endpoint in the
  // reply may itself supply the auth URL.
  virtual Op<std::shared_ptr<Environment>> environment(std::weak_ptr<Connection> connection, std::string url) = 0;
};

}  // namespace traits
}  // namespace drav_transport
