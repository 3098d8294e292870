/*
 * Gives a connection in-memory clients in place of network ones: a test fills in a FakeProtocol,
 * hands it to register_fake and connects with the scheme it gets back. The connection then asks
 * for its clients through the factory methods; the storage, revision and lock ones note the URL
 * before they decide on an outcome, so refused attempts show in the records as well. The
 * protocol's mutex guards those records, while its settings are read without a lock and so have to
 * be in place before the connection can call in. The clients hold no data: apart from session ids,
 * their answers are default values, plain successes or a chosen error.
 */
#pragma once
// A protocol of the test's own, registered under a scheme of its own: its environment says
// what the test wants, its storage clients are fakes (or, when the test asks, real QUIC
// storage clients of the peer), and it records what the connection asked of it.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drav_transport/connection.h"
#include "drav_transport/protocol.h"
#include "drav_transport/traits.h"

namespace transport_test {

namespace rt = drav_base::runtime;
namespace traits = drav_transport::traits;
using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;
using drav_base::Hash;
using drav_transport::ProtocolError;
using drav_transport::ProtocolResult;

// Repeats one byte over all 16, so ctx(1) is sixteen 0x01 bytes, and two contexts are equal
// exactly when their bytes are.
inline Context ctx(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return Context(a);
}

// A storage client that counts its sessions; session starts can be told to fail, and the
// operations of a session to end as when the connection is lost.
class FakeStorage final : public traits::Storage {
 public:
  explicit FakeStorage(std::uint64_t index) : index(index) {}
  const std::uint64_t index;
  std::mutex mu;
  // Guarded by mu, as are the two lists below; it starts at 1, so the first session of storage 0
  // gets id 1 and not 0.
  std::uint32_t next_id = 1;
  // Ids in the order of the calls. A stop is noted whether or not its id was ever started, and a
  // second stop of one id is noted again, so a test can detect both.
  std::vector<std::uint32_t> started, stopped;
  // A plain bool that session_start reads under mu: set it before sessions can start, or while
  // holding mu.
  bool fail_start = false;
  // Atomic because the operations read it without mu. It fails get, get_metadata, put and copy;
  // session calls, query, verify and the mutable calls go on as before.
  std::atomic<bool> lost{false};

  traits::Op<std::uint32_t> session_start(Context, std::string) override {
    std::lock_guard lock(mu);
    // A refused start uses up no id and leaves no trace in started.
    if (fail_start) co_return drav_base::Err(ProtocolError(drav_base::error::NotAuthorized{}));
    // The index is part of the id, so an id tells which storage opened it: the second session of
    // storage 3 is 3 * 1000 + 2 = 3002. Ids of neighbouring storages stay apart for up to 1000
    // sessions each; the 1001st of storage 0 would be 1001, the first of storage 1.
    std::uint32_t id = static_cast<std::uint32_t>(index * 1000) + next_id++;
    started.push_back(id);
    co_return id;
  }
  traits::Done session_stop(std::uint32_t id) override {
    std::lock_guard lock(mu);
    stopped.push_back(id);
    co_return ProtocolResult<void>{};
  }
  // Returns a copy made under the lock, so a test can look at it while the connection is still
  // stopping sessions.
  std::vector<std::uint32_t> stops() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::vector<std::uint32_t> starts() {
    std::lock_guard lock(mu);
    return started;
  }
  traits::Op<std::pair<Fragment, Bytes>> get(std::uint32_t, Address) override {
    // The loss is checked first, so it hides the NotFound that this always empty storage gives
    // otherwise.
    if (lost) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
    co_return drav_base::Err(ProtocolError(drav_base::error::NotFound{}));
  }
  traits::Op<Fragment> get_metadata(std::uint32_t, Address) override {
    if (lost) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
    co_return drav_base::Err(ProtocolError(drav_base::error::NotFound{}));
  }
  // Reports success but drops the payload: a get of the same address still ends in NotFound.
  traits::Done put(std::uint32_t, Address, Fragment, Bytes) override {
    if (lost) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
    co_return ProtocolResult<void>{};
  }
  // Succeeds with no bytes at all, however many addresses were asked about.
  traits::Op<Bytes> query(std::uint32_t, std::vector<Address>) override { co_return Bytes(); }
  traits::Op<traits::VerifyResult> verify(std::uint32_t, Address, bool) override {
    co_return traits::VerifyResult{};
  }
  traits::Done copy(std::uint32_t, Context, Address, Context) override {
    if (lost) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
    co_return ProtocolResult<void>{};
  }
  traits::Op<Hash> mutable_load(std::uint32_t, Hash, std::uint8_t) override { co_return Hash(); }
  traits::Done mutable_store(std::uint32_t, Hash, Hash, std::uint8_t) override { co_return ProtocolResult<void>{}; }
  // Compares nothing and gives a default Hash, whatever value was expected.
  traits::Op<Hash> mutable_compare_and_swap(std::uint32_t, Hash, Hash, Hash, std::uint8_t) override {
    co_return Hash();
  }
};

// Keeps the repository it was made for, so a test can check which one the connection passed on.
// Its calls succeed with empty or default values.
class FakeRevision final : public traits::Revision {
 public:
  explicit FakeRevision(Context repo) : repo(repo) {}
  const Context repo;
  traits::Op<Hash> branch_create(Context, std::string, std::string, std::string,
                                 std::vector<drav_transport::types::BranchPoint>) override {
    co_return Hash();
  }
  traits::Done branch_delete(Context) override { co_return ProtocolResult<void>{}; }
  traits::Op<drav_transport::types::BranchQueryResult> branch_query(std::optional<Context>,
                                                                    std::optional<std::string>) override {
    co_return drav_transport::types::BranchQueryResult{};
  }
  traits::Op<drav_transport::types::BranchPushResult> branch_push(Context, Hash, bool, bool) override {
    co_return drav_transport::types::BranchPushResult{};
  }
  traits::Op<std::vector<drav_transport::types::RemoteBranch>> branch_list() override {
    co_return std::vector<drav_transport::types::RemoteBranch>{};
  }
  traits::Op<drav_transport::types::RevisionListResponse> revision_list(drav_transport::types::RevisionListStart) override {
    co_return drav_transport::types::RevisionListResponse{};
  }
  traits::Op<Hash> branch_metadata_get(Context) override { co_return Hash(); }
  traits::Op<std::pair<bool, Hash>> branch_metadata_set(Context, Hash, Hash) override {
    // The flag says that no swap took place, and the hash beside it is a default one.
    co_return std::make_pair(false, Hash());
  }
};

// Answers with empty lists and no error, even when resources are named, so a caller sees success
// with nothing locked or released.
class FakeLock final : public traits::Lock {
 public:
  traits::Op<std::vector<drav_transport::types::LockData>> lock(std::vector<drav_transport::types::LockResource>,
                                                                std::optional<std::string>) override {
    co_return std::vector<drav_transport::types::LockData>{};
  }
  traits::Op<std::vector<drav_transport::types::LockData>> query(std::optional<Context>, std::optional<std::string>,
                                                                 std::optional<std::string>) override {
    co_return std::vector<drav_transport::types::LockData>{};
  }
  traits::Op<std::vector<drav_transport::types::LockData>> status(
      std::vector<drav_transport::types::LockResource>) override {
    co_return std::vector<drav_transport::types::LockData>{};
  }
  traits::Op<std::vector<drav_transport::types::LockResource>> unlock(
      std::vector<drav_transport::types::LockResource>) override {
    co_return std::vector<drav_transport::types::LockResource>{};
  }
};

// Has no memory: a repository that was created does not show up in query or list.
class FakeRepository final : public traits::Repository {
 public:
  traits::Op<drav_transport::types::RepositoryData> create(Context, std::string, std::string, Context, std::string,
                                                           std::optional<std::string>) override {
    co_return drav_transport::types::RepositoryData{};
  }
  traits::Done remove(Context) override { co_return ProtocolResult<void>{}; }
  traits::Op<drav_transport::types::RepositoryData> query(std::variant<Context, std::string>) override {
    co_return drav_transport::types::RepositoryData{};
  }
  traits::Op<std::vector<drav_transport::types::RepositoryData>> list() override {
    co_return std::vector<drav_transport::types::RepositoryData>{};
  }
  traits::Op<Hash> metadata_get(Context) override { co_return Hash(); }
  traits::Op<drav_transport::types::MetadataSetReply> metadata_set(Context, Hash, Hash) override {
    co_return drav_transport::types::MetadataSetReply{};
  }
};

class FakeAdmin final : public traits::Admin {
 public:
  traits::Done obliterate(Address) override { co_return ProtocolResult<void>{}; }
};

// Holds its own copy of the config. A change to the protocol's environment_config reaches only the
// environments made after it.
class FakeEnvironment final : public traits::Environment {
 public:
  explicit FakeEnvironment(drav_transport::types::EnvironmentConfig c) : config(std::move(c)) {}
  drav_transport::types::EnvironmentConfig config;
  traits::Op<drav_transport::types::EnvironmentConfig> get() override { co_return config; }
};

class FakeProtocol final : public traits::Protocol {
 public:
  drav_transport::types::EnvironmentConfig environment_config;
  // Storage clients: made by the test's function when set, else FakeStorage.
  std::function<traits::Op<std::shared_ptr<traits::Storage>>(std::weak_ptr<drav_transport::Connection>,
                                                            std::string url, std::uint64_t index)>
      storage_maker;
  // Read without mu, so fill it before the connection asks for storage clients.
  std::set<std::uint64_t> failing_storage_indexes;
  bool fail_revision = false;

  // Guards the vectors below; the counters are atomics and need no lock.
  std::mutex mu;
  std::vector<std::uint64_t> storage_indexes;
  std::vector<std::string> storage_urls, revision_urls, lock_urls;
  // Only the FakeStorage clients made here, in the order they were made, which need not be the
  // order of their indexes. The shared pointers keep them readable after the connection has let go
  // of its own.
  std::vector<std::shared_ptr<FakeStorage>> storages;
  std::atomic<int> revision_calls{0}, lock_calls{0}, repository_calls{0}, admin_calls{0};

  traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<drav_transport::Connection> c, std::string url,
                                                       std::string, std::string, Context,
                                                       std::uint64_t index) override {
    {
      // The braces end the lock before the maker is awaited: a coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu);
      storage_indexes.push_back(index);
      storage_urls.push_back(url);
    }
    // Checked before the maker, so an index listed here is refused with either kind of client.
    // With 2 in the set, the call for index 2 ends in "storage 2 refused" and still stands in
    // storage_indexes.
    if (failing_storage_indexes.count(index))
      co_return drav_base::Err(ProtocolError::internal("storage " + std::to_string(index) + " refused"));
    if (storage_maker) {
      // The maker's outcome goes back as it is, error or client, and its client is not added to
      // storages.
      auto making = storage_maker(std::move(c), url, index);
      co_return co_await std::move(making);
    }
    auto s = std::make_shared<FakeStorage>(index);
    // Taken anew for the second list; storages therefore may be shorter than storage_indexes, by
    // the refused calls and those the maker served.
    std::lock_guard lock(mu);
    storages.push_back(s);
    co_return std::shared_ptr<traits::Storage>(s);
  }
  traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<drav_transport::Connection>, std::string url,
                                                         std::string, std::string, Context repo) override {
    // Counted before fail_revision is looked at, so the counter gives attempts and not successes.
    ++revision_calls;
    {
      std::lock_guard lock(mu);
      revision_urls.push_back(url);
    }
    if (fail_revision) co_return drav_base::Err(ProtocolError(drav_base::error::Disconnected{}));
    co_return std::shared_ptr<traits::Revision>(std::make_shared<FakeRevision>(repo));
  }
  traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<drav_transport::Connection>, std::string,
                                                             std::string, std::string) override {
    ++repository_calls;
    co_return std::shared_ptr<traits::Repository>(std::make_shared<FakeRepository>());
  }
  traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<drav_transport::Connection>, std::string,
                                                   std::string, std::string, Context) override {
    ++admin_calls;
    co_return std::shared_ptr<traits::Admin>(std::make_shared<FakeAdmin>());
  }
  traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<drav_transport::Connection>, std::string url,
                                                 std::string, std::string, Context) override {
    ++lock_calls;
    {
      std::lock_guard guard(mu);
      lock_urls.push_back(url);
    }
    co_return std::shared_ptr<traits::Lock>(std::make_shared<FakeLock>());
  }
  traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<drav_transport::Connection>,
                                                               std::string) override {
    // make_shared copies the config as it stands at this call.
    co_return std::shared_ptr<traits::Environment>(std::make_shared<FakeEnvironment>(environment_config));
  }
};

// Registers the protocol under a scheme no other test uses.
inline std::string register_fake(std::shared_ptr<FakeProtocol> protocol) {
  // A static local of an inline function is one object for the whole program, so test files linked
  // together draw from the same counter: fake0, then fake1, and so on, also when threads register
  // at once.
  static std::atomic<int> n{0};
  std::string scheme = "fake" + std::to_string(n++);
  (void)drav_transport::add_protocol(scheme, std::move(protocol));
  return scheme;
}

}  // namespace transport_test
