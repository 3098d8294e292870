#pragma once
// A gRPC remote for tests: one server on a loopback port serving every service the library's
// clients call, over in-memory branches, revisions, locks and repositories, and fragments and
// mutable records in real local stores. It records the metadata of every call, and can be told to answer the next calls of
// a method with given statuses, to delay calls, to end a storage stream or to damage fragments.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace drav_storage::local {
class LocalImmutableStore;
}

namespace grpc_peer {

struct CallRecord {
  std::string method;  // "/package.Service/Method"
  std::multimap<std::string, std::string> metadata;
};

class GrpcRemote {
 public:
  struct Options {
    // TLS when both are set; plain HTTP/2 otherwise.
    std::filesystem::path certificate, key;
    std::string host = "127.0.0.1";
    // The folder of the stores; empty keeps them in memory.
    std::filesystem::path store_dir;
    // 0: a port the system chooses.
    std::uint16_t port = 0;
    // The records (repositories, branches, metadata, locks, users) are kept in the store
    // folder too, each change saved before it is answered, and fragments and mutable records
    // are written out before a put is answered: a remote killed and started again on the same
    // folder still holds everything it acknowledged.
    bool keep_records = false;
  };
  explicit GrpcRemote(Options options);
  ~GrpcRemote();
  GrpcRemote(const GrpcRemote&) = delete;
  GrpcRemote& operator=(const GrpcRemote&) = delete;

  std::uint16_t port() const;
  // "grpcs://127.0.0.1:PORT" (or "grpc://" without TLS).
  std::string url() const;

  // The next `statuses.size()` calls of `method` (its last path element, e.g. "BranchGet")
  // answer these statuses instead of their work; an empty list drops those still queued.
  void fail_next(const std::string& method, std::vector<grpc::Status> statuses);
  // Calls of `method` wait this long first; on a storage stream, each request does.
  void delay(const std::string& method, std::chrono::milliseconds delay);
  // Storage streams of this kind ("Get", "Put", ...) end with this status after reading a
  // request, before answering it; the details may name an address (48 bytes).
  void drop_stream(const std::string& method, grpc::Status status);
  // Forgets every failure, delay, dropped stream and damage still waiting.
  void clear_faults();
  // A branch push moves the branch only to a revision whose history holds the branch's head
  // (or with force); otherwise it answers number 0 and the head. The next `count` pushes
  // skip that comparison and take any revision.
  void overwrite_pushes(int count);
  // The next `count` answers of Query hold one result fewer than the addresses asked.
  void shorten_queries(int count);
  // The next `count` fragment replies of Get carry a payload with one byte changed.
  void damage_gets(int count);
  // Notification streams open now. Every accepted BranchPush is streamed to the subscribers
  // of its repository as a BranchPushed event.
  std::size_t subscribers() const;

  std::vector<CallRecord> calls() const;
  std::size_t count(const std::string& method) const;
  void clear_calls();

  // Environment the remote announces (empty texts are left out).
  struct EnvironmentSettings {
    std::string auth_url, repository_url, storage_url, revision_url, lock_url, notification_url;
    bool with_endpoint = true;
    bool with_config = true;
    std::uint32_t max_query_batch = 0;
    std::optional<std::int32_t> compression_mode;
  };
  void set_environment(EnvironmentSettings settings);

  // Authentication API: the token ExchangeUserTokenForMultiresourceToken hands out (empty: a
  // reply without one; none, the default: "token-for-" and the resource asked for), and every
  // resource it was asked for.
  void set_exchange_token(std::optional<std::string> token);
  std::vector<std::string> exchange_resources() const;

  // Users the authentication API and the lock service tell apart. A user signs in to the API
  // with `user_token` (the bearer of its requests); the repository tokens the exchange gives
  // such a user name it, the lock service takes them for that user (its locks are owned by
  // `user_id`, and it cannot release another user's locks), and the user look-ups answer
  // with these names. Callers of no registered user keep the behaviour described above.
  void add_user(std::string user_token, std::string user_id, std::string user_name);

  // Browser sign-in sessions: StartAuthSession hands out a login page on the remote's own
  // loopback HTTP listener; once that page has been fetched (GET of the login URL), polling
  // the session started by the same client returns `user_token` for `user_id`. Until then, and
  // without a session token set, a poll answers that the sign-in is not finished. An outside
  // token is then exchanged for the same user token. Without a call of this, sessions and
  // exchanges keep the fixed answers described above.
  struct SessionSettings {
    std::string user_token, user_id;
  };
  void set_session(SessionSettings settings);
  // The login pages fetched so far.
  std::size_t logins() const;

  // Storage streams being served right now, and the requests read from streams of a kind.
  std::size_t live_streams() const;
  std::size_t stream_requests(const std::string& method) const;
  std::shared_ptr<drav_storage::local::LocalImmutableStore> store() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace grpc_peer
