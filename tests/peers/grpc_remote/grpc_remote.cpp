/*
 * Runs an in-process gRPC server that plays a whole remote: environment, repositories, revisions,
 * locks, storage, sign-in and notifications, plus a small HTTP listener for login pages. The
 * service classes hold no data of their own; all of them work on one GrpcRemote::State guarded by
 * its mutex. Unary handlers begin with ENTER, which records the call, applies a queued failure or
 * delay, takes the lock and saves the records on the way out; streaming handlers lock only for
 * short steps. The GrpcRemote methods at the end set up faults and read back what was recorded.
 */
#include "grpc_remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include "drav/environment/v1/environment.grpc.pb.h"
#include "drav/notification/notification.grpc.pb.h"
#include "drav/repository/v1/repository.grpc.pb.h"
#include "drav/revision/v1/revision.grpc.pb.h"
#include "drav/storage/v1/storage.grpc.pb.h"
#include "zelvik_zorq/auth.grpc.pb.h"
#include "zorq/lock/lock.grpc.pb.h"
#include "zorq/rpc/admin.grpc.pb.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"

namespace grpc_peer {

namespace {

// The server's TLS uses the crypto library, whose per-thread state is torn down as each thread
// ends; its own cleanup at exit would free that state under threads that end after it. It is
// told, before anything uses it, to leave its state to the end of the process.
[[maybe_unused]] const int crypto_cleanup_left_to_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

namespace env = drav::environment::v1;
namespace repo = drav::repository::v1;
namespace rev = drav::revision::v1;
namespace st = drav::storage::v1;
namespace lk = zorq::lock;

// Everything the services share. Handlers run on gRPC's own threads, so the changing members are
// read and written under mu; the stores, the server and the listener are set up once by the
// constructor and used without it.
struct GrpcRemote::State {
  mutable std::mutex mu;
  std::vector<CallRecord> calls;
  // Keyed by the bare method name, such as "Get". Each matching call takes one status from the
  // front, so a queue of two fails two calls and the third goes through.
  std::map<std::string, std::deque<grpc::Status>> failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  // One status per stream method, removed when a stream ends with it.
  std::map<std::string, grpc::Status> drops;
  EnvironmentSettings environment;
  // Three cases: unset makes up a token from the resources asked for, an empty string answers
  // without a token, and other text is handed out as it stands.
  std::optional<std::string> exchange_token;
  // Records.
  std::map<std::string, drav::model::v1::Repository> repositories;  // by id bytes
  // Keyed by repository id and kept apart from the repository itself; RepositoryGet joins the two
  // in its reply.
  std::map<std::string, std::string> repository_metadata;
  // Branches of every repository, by the repository's 16 id bytes followed by the branch id.
  std::map<std::string, drav::model::v1::Branch> branches;
  // Uses the same key as branches: repository id bytes, then branch id.
  std::map<std::string, std::string> branch_metadata;
  // In the order granted. Locks::take keeps at most one lock per resource here, which the other
  // lock calls rely on.
  std::vector<lk::Lock> locks;
  std::shared_ptr<drav_storage::local::LocalImmutableStore> store;
  std::shared_ptr<drav_storage::local::LocalMutableStore> records;
  std::vector<std::string> exchange_resources;  // every resource asked for, in order
  std::size_t live_streams = 0;
  std::vector<std::string> obliterated;
  struct User {
    std::string id, name;
  };
  std::map<std::string, User> users;             // by user token
  std::map<std::string, std::string> issued;     // repository token -> user id
  // When set, a browser sign-in yields this user, and only after its login page was fetched; when
  // unset, sign-in answers with a built-in user.
  std::optional<GrpcRemote::SessionSettings> session;
  std::set<std::string> visited_codes;           // login pages fetched
  std::size_t logins = 0;
  int http_fd = -1;
  int http_port = 0;
  std::thread http;

  // The bearer token of a call, if any.
  static std::string bearer(grpc::ServerContext* ctx) {
    // Empty both when the header is absent and when it has another scheme. With "Bearer abc" the
    // result is "abc"; rfind from position 0 tests the prefix without searching the rest.
    auto it = ctx->client_metadata().find("authorization");
    if (it == ctx->client_metadata().end()) return {};
    std::string v(it->second.data(), it->second.size());
    return v.rfind("Bearer ", 0) == 0 ? v.substr(7) : std::string();
  }

  // Where the records (repositories, branches, their metadata, locks, users and the tokens
  // issued) are kept across restarts; empty keeps them in memory only. `saved` is what the
  // file holds now.
  std::filesystem::path records_file;
  // save() compares against this text, so calls that change nothing do not touch the disk.
  std::string saved;
  void save();  // under mu
  void load();

  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool tls = false;
  std::string host;

  // Records the call; returns a status to answer instead of the work, if one is queued.
  // A storage stream waits before each reply instead (see request()).
  std::optional<grpc::Status> enter(grpc::ServerContext* ctx, const std::string& method, bool stream = false) {
    // Filled before the lock is taken, as the metadata belongs to this call alone.
    CallRecord record;
    record.method = method;
    for (const auto& [k, v] : ctx->client_metadata())
      record.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::chrono::milliseconds wait{0};
    std::optional<grpc::Status> out;
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(record));
      // Takes what follows the last slash, so "/drav.storage.v1.StorageService/Get" becomes "Get".
      // Methods with the same last name share their settings: a failure queued for "Query" goes to
      // whichever of the lock and storage queries comes first.
      const std::string name = method.substr(method.rfind('/') + 1);
      if (auto it = delays.find(name); it != delays.end() && !stream) wait = it->second;
      if (auto it = failures.find(name); it != failures.end() && !it->second.empty()) {
        // Taken out under the lock, so two calls at the same moment cannot both get the same
        // queued status.
        out = it->second.front();
        it->second.pop_front();
      }
    }
    // Slept outside the lock; otherwise one delayed call would hold up every other call to the
    // remote.
    if (wait.count()) std::this_thread::sleep_for(wait);
    return out;
  }

  // One request read from a storage stream: counted, then the method's delay.
  void request(const std::string& name) {
    // Copied out under the lock and slept after it, as in enter(), so that a slow stream leaves
    // the others running.
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mu);
      ++stream_requests[name];
      if (auto it = delays.find(name); it != delays.end()) wait = it->second;
    }
    if (wait.count()) std::this_thread::sleep_for(wait);
  }
  // Keyed by method name; counts the requests read, whether or not each one got a reply.
  std::map<std::string, std::size_t> stream_requests;

  // Fragment replies of Get still to damage (one payload byte flipped each).
  int damaged_gets = 0;
  // Query answers still to cut short by one result.
  int short_queries = 0;
  // Branch pushes still to take without comparing the head, as a service that overwrites.
  int overwrites = 0;

  // Notification subscribers: each stream's queue of events for its repository.
  struct Subscriber {
    // Compared byte for byte with the 16 id bytes that BranchPush publishes under, so a subscriber
    // must name the repository by those bytes and not by its name.
    std::string repository;
    std::deque<drav::notification::Event> events;
  };
  // Waited on together with mu, which also guards the event queues.
  std::condition_variable notified;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  // Each matching subscriber gets its own copy of the event. All waiting streams are woken,
  // because they share one condition variable and each looks only at its own queue.
  void publish(const std::string& repository, drav::notification::Event event) {  // under mu
    for (auto& s : subscribers)
      if (s->repository == repository) s->events.push_back(event);
    notified.notify_all();
  }
};

namespace {

// Binary mode keeps the bytes as they are, which the length-prefixed records need. A file that
// cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hash is padded with zeros or cut to 32 bytes so that the context starts at offset 32
// whatever the client sent; a 20-byte hash gets 12 zero bytes before the context.
drav_base::Address address_of(const drav::model::v1::Address& a) {
  std::vector<std::uint8_t> bytes(a.hash().begin(), a.hash().end());
  bytes.resize(32);
  bytes.insert(bytes.end(), a.context().begin(), a.context().end());
  return drav_base::Address::from_bytes(bytes);
}

// Protobuf byte fields arrive as std::string; the cast views the same memory as unsigned bytes
// without building a copy first.
drav_base::Hash hash_of(const std::string& text) {
  return drav_base::Hash::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The way back from hash_of, for replies that carry a hash as a byte field.
std::string text_of(const drav_base::Hash& h) { return std::string(h.bytes.begin(), h.bytes.end()); }

drav_base::Context context_of(const std::string& text) {
  return drav_base::Context::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The repository a storage call works in: the partition the client names, else the address's.
drav_base::Context partition_of(grpc::ServerContext* ctx, const drav_base::Context& otherwise) {
  // gRPC treats metadata keys ending in "-bin" as binary and has already decoded the value, so
  // these are the raw id bytes.
  auto it = ctx->client_metadata().find("drav-partition-bin");
  if (it != ctx->client_metadata().end()) return context_of(std::string(it->second.data(), it->second.size()));
  return otherwise;
}
// For calls that may have no address to fall back on: with a null pointer and no metadata the
// result is a default context.
drav_base::Context partition_of(grpc::ServerContext* ctx, const drav::model::v1::Address* a) {
  return partition_of(ctx, a ? context_of(a->context()) : drav_base::Context());
}

using drav_storage::StoreMatch;

// The 16 id bytes of the repository a revision call names (all zero when it names none).
std::string repository_of(grpc::ServerContext* ctx) {
  const drav_base::Context id = partition_of(ctx, drav_base::Context());
  return std::string(id.bytes.begin(), id.bytes.end());
}

// Encodes in the URL alphabet without the trailing "=" signs, the form that token parts use. The
// single byte "M" (77, binary 01001101) gives 010011, which is T, then the two bits left over are
// filled with zeros to 010000, which is Q: "TQ".
std::string b64url(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  // Read as unsigned, since a negative char would set the high bits and spoil those still held.
  // Older bits fall off the top of the 32, which is harmless because at most 13 are still wanted.
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += t[(bits >> held) & 63];
    }
  }
  if (held > 0) out += t[(bits << (6 - held)) & 63];
  return out;
}

// A call's changes to the records are saved before its answer goes out (and before the lock
// is let go), so a remote killed after answering still knows what it answered.
struct SaveOnExit {
  GrpcRemote::State* s;
  ~SaveOnExit() { s->save(); }
};

// For the top of a unary handler that has ctx and s_. The order matters: enter() comes first
// because it takes the lock itself and may sleep, then the lock is held for the rest of the
// handler, and the saver is declared after the lock so that it is destroyed before it, with mu
// still held. A streaming handler must not use this, or it would hold the lock for as long as the
// stream lives.
#define ENTER(service, method)                                           \
  if (auto injected = s_->enter(ctx, "/" service "/" #method)) return *injected; \
  std::lock_guard lock(s_->mu);                                          \
  SaveOnExit save_on_exit { s_ }

// Answers from the settings last given to set_environment(), so a client can be shown different
// addresses and limits between calls.
class Environment final : public env::EnvironmentService::Service {
 public:
  explicit Environment(GrpcRemote::State* s) : s_(s) {}
  grpc::Status EnvironmentGet(grpc::ServerContext* ctx, const env::EnvironmentGetRequest*,
                              env::EnvironmentGetResponse* out) override {
    ENTER("drav.environment.v1.EnvironmentService", EnvironmentGet);
    const auto& e = s_->environment;
    auto* environment = out->mutable_environment();
    // Without this the endpoint part stays absent from the reply, which a client can tell apart
    // from an endpoint whose addresses are empty strings.
    if (e.with_endpoint) {
      auto* p = environment->mutable_endpoint();
      p->set_auth_url(e.auth_url);
      p->set_repository_url(e.repository_url);
      p->set_storage_url(e.storage_url);
      p->set_revision_url(e.revision_url);
      p->set_lock_url(e.lock_url);
      p->set_notification_url(e.notification_url);
    }
    if (e.with_config) {
      environment->mutable_config()->set_max_query_batch(e.max_query_batch);
      // Set only when a mode was chosen, so its absence stays visible to the client.
      if (e.compression_mode) environment->mutable_config()->set_compression_mode(*e.compression_mode);
    }
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Keeps the repository records. Its handlers touch only the maps in State; deleting a repository
// leaves its branches, metadata and stored fragments where they are.
class Repository final : public repo::RepositoryService::Service {
 public:
  explicit Repository(GrpcRemote::State* s) : s_(s) {}
  grpc::Status RepositoryGet(grpc::ServerContext* ctx, const repo::RepositoryGetRequest* in,
                             repo::RepositoryGetResponse* out) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryGet);
    // Walks all of them because a request may name either the id or the name. When nothing matches
    // the reply is OK with no repository set, not an error.
    for (const auto& [id, r] : s_->repositories)
      if ((in->has_id() && in->id() == id) || (in->has_name() && in->name() == r.name())) {
        *out->mutable_repository() = r;
        // Filled in after the copy above, which would otherwise overwrite it.
        out->mutable_repository()->set_metadata(s_->repository_metadata[id]);
      }
    return grpc::Status::OK;
  }
  grpc::Status RepositoryList(grpc::ServerContext* ctx, const repo::RepositoryListRequest*,
                              grpc::ServerWriter<repo::RepositoryListResponse>* w) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryList);
    // Sent in id order, since the map is sorted by id; the separately kept metadata is not
    // included.
    for (const auto& [id, r] : s_->repositories) {
      repo::RepositoryListResponse item;
      *item.mutable_repository() = r;
      w->Write(item);
    }
    return grpc::Status::OK;
  }
  grpc::Status RepositoryCreate(grpc::ServerContext* ctx, const repo::RepositoryCreateRequest* in,
                                repo::RepositoryCreateResponse* out) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryCreate);
    // Only the id has to be new; the name is not compared with the existing ones.
    if (s_->repositories.count(in->id())) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "exists");
    drav::model::v1::Repository r;
    r.set_id(in->id());
    r.set_name(in->name());
    r.set_description(in->description());
    r.set_default_branch_id(in->default_branch_id());
    r.set_default_branch_name(in->default_branch_name());
    r.set_creator(in->creator());
    // A fixed time keeps replies the same from one run to the next.
    r.set_created(1700000000000);
    s_->repositories[in->id()] = r;
    *out->mutable_repository() = r;
    return grpc::Status::OK;
  }
  grpc::Status RepositoryDelete(grpc::ServerContext* ctx, const repo::RepositoryDeleteRequest* in,
                                repo::RepositoryDeleteResponse*) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryDelete);
    // erase returns how many entries it removed, so zero means the id was unknown.
    if (!s_->repositories.erase(in->id())) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such repository");
    return grpc::Status::OK;
  }
  grpc::Status RepositoryMetadataGet(grpc::ServerContext* ctx, const repo::RepositoryMetadataGetRequest* in,
                                     repo::RepositoryMetadataGetResponse* out) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryMetadataGet);
    // An id without metadata answers with an empty string.
    out->set_metadata(s_->repository_metadata[in->id()]);
    return grpc::Status::OK;
  }
  grpc::Status RepositoryMetadataSet(grpc::ServerContext* ctx, const repo::RepositoryMetadataSetRequest* in,
                                     repo::RepositoryMetadataSetResponse* out) override {
    ENTER("drav.repository.v1.RepositoryService", RepositoryMetadataSet);
    // Compare and set: the value changes only if the caller knew the current one, and the reply
    // carries what holds afterwards. With "A" stored, a request expecting "B" and offering "C"
    // gets "A" back, which tells the caller it lost. For an entry still empty, 32 zero bytes are
    // accepted as the expected value too.
    auto& now = s_->repository_metadata[in->id()];
    if (now == in->expected_metadata() || (now.empty() && in->expected_metadata() == std::string(32, '\0')))
      now = in->metadata();
    out->set_metadata(now);
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Keeps branches and answers questions about history. Branches sit in State, while the parent
// links are read out of the revision states that clients put into the immutable store, so
// BranchPush and RevisionList depend on those having been stored first.
class Revision final : public rev::RevisionService::Service {
 public:
  explicit Revision(GrpcRemote::State* s) : s_(s) {}
  grpc::Status BranchGet(grpc::ServerContext* ctx, const rev::BranchGetRequest* in,
                         rev::BranchGetResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", BranchGet);
    const std::string repository = repository_of(ctx);
    // The first 16 bytes of the key are the repository id, so comparing them keeps a branch of the
    // same name in another repository out of the answer.
    for (const auto& [key, b] : s_->branches)
      if (key.compare(0, 16, repository) == 0 &&
          ((in->has_id() && in->id() == b.id()) || (in->has_name() && in->name() == b.name()))) {
        *out->mutable_branch() = b;
        // Metadata has its own map under the same key and is added to the copy in the reply, not
        // to the stored branch.
        out->mutable_branch()->set_metadata(s_->branch_metadata[key]);
        return grpc::Status::OK;
      }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch");
  }
  grpc::Status BranchList(grpc::ServerContext* ctx, const rev::BranchListRequest*,
                          grpc::ServerWriter<rev::BranchListResponse>* w) override {
    ENTER("drav.revision.v1.RevisionService", BranchList);
    const std::string repository = repository_of(ctx);
    for (const auto& [key, b] : s_->branches) {
      // Skips branches of other repositories, which live in the same map.
      if (key.compare(0, 16, repository) != 0) continue;
      rev::BranchListResponse item;
      *item.mutable_branch() = b;
      w->Write(item);
    }
    return grpc::Status::OK;
  }
  grpc::Status BranchPush(grpc::ServerContext* ctx, const rev::BranchPushRequest* in,
                          rev::BranchPushResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", BranchPush);
    // Joined the same way BranchCreate stores it; the repository comes from the call's metadata
    // because the request holds only the branch id.
    auto it = s_->branches.find(repository_of(ctx) + in->branch_id());
    if (it == s_->branches.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch");
    // Compare and set: the branch moves only to a revision that has its head in its history,
    // unless forced; another answer says the head moved (number 0 and the head itself).
    const std::string head = it->second.latest();
    // The cheap tests come first, so the walk through history runs only for a push that is neither
    // forced nor allowed to overwrite.
    if (!in->force() && s_->overwrites == 0 &&
        !descends(partition_of(ctx, drav_base::Context()), in->revision_signature(), head)) {
      // A refused push is still an OK status. The client recognises it by number 0, because an
      // accepted push answers at least 1, and learns the present head to merge with.
      out->set_revision_signature(head);
      out->set_revision_number(0);
      return grpc::Status::OK;
    }
    // Every push that gets this far uses one up, including one that would have been accepted
    // anyway.
    if (s_->overwrites > 0) --s_->overwrites;
    it->second.set_latest(in->revision_signature());
    out->set_revision_signature(in->revision_signature());
    // Counted from the branch's stack and not from the pushed state: a branch with two stack
    // entries answers 3.
    out->set_revision_number(static_cast<std::uint64_t>(it->second.stack_size()) + 1);
    if (in->force()) out->set_message("forced");
    drav::notification::Event event;
    auto* pushed = event.mutable_branchpushed();
    pushed->set_revision(in->revision_signature());
    pushed->set_revision_number(out->revision_number());
    pushed->set_branch(in->branch_id());
    const std::string token = GrpcRemote::State::bearer(ctx);
    // Only tokens handed out by the token exchange lead to a user, so an event from any other
    // caller carries no user id.
    if (auto user = s_->issued.find(token); user != s_->issued.end()) pushed->set_user_id(user->second);
    const drav_base::Context repository = partition_of(ctx, drav_base::Context());
    // The lock taken by ENTER is still held here, as publish() requires.
    s_->publish(std::string(repository.bytes.begin(), repository.bytes.end()), std::move(event));
    return grpc::Status::OK;
  }
  grpc::Status BranchCreate(grpc::ServerContext* ctx, const rev::BranchCreateRequest* in,
                            rev::BranchCreateResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", BranchCreate);
    drav::model::v1::Branch b;
    b.set_id(in->id());
    b.set_name(in->name());
    b.set_creator(in->creator());
    b.set_category(in->category());
    b.set_created(1700000000000);
    *b.mutable_stack() = in->stack();
    // With an empty stack the branch has no head yet, and descends() then lets the first push
    // through.
    if (in->stack_size() > 0) b.set_latest(in->stack(0).revision_signature());  // nearest ancestor first
    // An entry already under this key is replaced, head included.
    s_->branches[repository_of(ctx) + in->id()] = b;
    *out->mutable_branch() = b;
    return grpc::Status::OK;
  }
  grpc::Status BranchDelete(grpc::ServerContext* ctx, const rev::BranchDeleteRequest* in,
                            rev::BranchDeleteResponse*) override {
    ENTER("drav.revision.v1.RevisionService", BranchDelete);
    // Zero removed means the branch is unknown in this repository; another repository's branch
    // with that id is not touched.
    if (!s_->branches.erase(repository_of(ctx) + in->id())) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch");
    return grpc::Status::OK;
  }
  // Whether `head` is `revision` or one of its ancestors (through either parent), as far as
  // the stored states tell. A revision whose state the store lacks (branches made by hand in
  // tests) counts as descending: there is nothing to compare it with.
  bool descends(const drav_base::Context& partition, const std::string& revision, const std::string& head) {
    const std::string zero(32, '\0');
    // A head that is not 32 bytes, or is all zeros, means the branch has no revision yet, so there
    // is nothing to descend from. Pushing the head again also counts as descending.
    if (head.size() != 32 || head == zero || revision == head) return true;
    std::string state;
    // A depth-first walk with its own stack instead of recursion, so a long history cannot exhaust
    // the call stack. seen stops a revision reached through two merge parents from being walked
    // twice.
    std::vector<std::string> next{revision};
    std::set<std::string> seen{revision};
    // The bound keeps a very large history from holding the lock without end; past it the answer
    // is false and the push is refused.
    while (!next.empty() && seen.size() < 100000) {
      const std::string h = next.back();
      next.pop_back();
      // A missing state for the pushed revision itself counts as descending, whereas a missing
      // ancestor only ends that line of the walk and the other parents are still followed.
      if (!stored_state(partition, h, state)) {
        if (h == revision) return true;
        continue;
      }
      // The state holds its two parent hashes at bytes 32 to 63 and 64 to 95. They are compared
      // before being queued, so the head is found even if its own state is not stored.
      for (const std::string& parent : {state.substr(32, 32), state.substr(64, 32)}) {
        if (parent == head) return true;
        if (parent != zero && seen.insert(parent).second) next.push_back(parent);
      }
    }
    return false;
  }

  // The 320-byte state stored under `hash` in the repository's partition, decoded.
  bool stored_state(const drav_base::Context& partition, const std::string& hash, std::string& state) {
    // States are addressed by hash with a zero context, so a state put under some other context is
    // not found here.
    auto got = s_->store->get(partition, drav_base::Address::zero_context_hash(hash_of(hash)), StoreMatch::MatchFull);
    if (!got) return false;
    const auto& [fragment, payload] = got.value();
    // The fragment's flags tell whether the payload is compressed; the fixed offsets used by the
    // callers only hold for the plain bytes.
    if (drav_storage::is_compressed(fragment)) {
      auto plain = drav_storage::decompress(fragment, payload.span());
      if (!plain) return false;
      state.assign(plain.value().second.begin(), plain.value().second.end());
    } else {
      state.assign(payload.span().begin(), payload.span().end());
    }
    // Callers cut hashes and numbers out at fixed offsets, so anything of another size is turned
    // away here and substr never starts past the end.
    return state.size() == 320;
  }

  // Works in two ways: from the stored states when they are there, otherwise with three made-up
  // items. Both the number and the hash form of the request lead to a head from which the history
  // is followed back.
  grpc::Status RevisionList(grpc::ServerContext* ctx, const rev::RevisionListRequest* in,
                            rev::RevisionListResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", RevisionList);
    // Initial metadata has to be added before the response starts, hence at the top and for every
    // outcome below.
    ctx->AddInitialMetadata("x-drav-revision-list-strategy", "linear");
    // A branch whose head state the pushes stored: its revisions from the head back to the
    // number asked for (or the whole history behind a revision given by hash), oldest first,
    // read from the stored states themselves.
    std::string head;
    // Starts at 1 so that a request by hash reaches back to the first revision; a request by
    // number raises it.
    std::uint64_t lowest = 1;
    if (in->has_number()) {
      auto it = s_->branches.find(repository_of(ctx) + in->number().branch_id());
      if (it == s_->branches.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such branch");
      head = it->second.latest();
      lowest = in->number().number();
    } else {
      head = in->signature();
    }
    const drav_base::Context partition = partition_of(ctx, drav_base::Context());
    std::vector<std::pair<std::string, std::string>> history;  // (hash, state), newest first
    // Follows the first parent only, so merged-in revisions do not appear. It ends at a zero
    // parent, a state that is not stored, or a number below the one asked for: from head 5 with 3
    // asked for, it keeps 5, 4 and 3 and stops at 2.
    for (std::string h = head; h.size() == 32 && h != std::string(32, '\0');) {
      std::string state;
      if (!stored_state(partition, h, state)) break;
      std::uint64_t number = 0;
      // The revision number is 8 bytes at offset 24, lowest byte first, so it is built from the
      // last byte down: bytes 2C 01 and six zeros give 0x012C, which is 300.
      for (int i = 7; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(state[24 + i]);
      if (number < lowest) break;
      history.emplace_back(h, state);
      h = state.substr(32, 32);
    }
    // A head that is not 32 bytes long, as on a branch without revisions, also ends here and gives
    // an empty list.
    if (!history.empty() || head.size() != 32) {
      // The walk collected the newest first, so it is read backwards to send the oldest first.
      for (auto it = history.rbegin(); it != history.rend(); ++it) {
        auto* item = out->add_items();
        std::uint64_t number = 0;
        for (int i = 7; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(it->second[24 + i]);
        item->set_number(number);
        item->set_signature(it->first);
        item->set_state(it->second);
      }
      return grpc::Status::OK;
    }
    // A branch made by hand, whose states the store does not hold: made-up items, which the
    // clients' decoding is tested with.
    const std::uint64_t from = in->has_number() ? in->number().number() : 1;
    // From 5 this gives numbers 5, 6 and 7, with a signature of 32 bytes that each equal the
    // number and a state text such as "state-5".
    for (std::uint64_t n = from; n < from + 3; ++n) {
      auto* item = out->add_items();
      item->set_number(n);
      item->set_signature(std::string(32, static_cast<char>(n)));
      item->set_state("state-" + std::to_string(n));
    }
    out->set_signature_forward(std::string(32, '\x7f'));
    return grpc::Status::OK;
  }
  grpc::Status BranchMetadataGet(grpc::ServerContext* ctx, const rev::BranchMetadataGetRequest* in,
                                 rev::BranchMetadataGetResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", BranchMetadataGet);
    // A branch without metadata, or one that does not exist, answers with an empty string.
    out->set_metadata(s_->branch_metadata[repository_of(ctx) + in->id()]);
    return grpc::Status::OK;
  }
  grpc::Status BranchMetadataSet(grpc::ServerContext* ctx, const rev::BranchMetadataSetRequest* in,
                                 rev::BranchMetadataSetResponse* out) override {
    ENTER("drav.revision.v1.RevisionService", BranchMetadataSet);
    // The same compare and set as for repository metadata, under the branch key: a losing caller
    // gets the value that stands instead of an error.
    auto& now = s_->branch_metadata[repository_of(ctx) + in->id()];
    if (now == in->expected_metadata() || (now.empty() && in->expected_metadata() == std::string(32, '\0')))
      now = in->metadata();
    out->set_metadata(now);
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Keeps the locks of all branches in one list. Lock and AdminLock both go through take() and
// differ only in where the owner comes from.
class Locks final : public lk::LockService::Service {
 public:
  explicit Locks(GrpcRemote::State* s) : s_(s) {}
  // A resource is identified by branch and hash. The description, which Query matches as a path,
  // plays no part, so the same hash with another description is the same lock.
  static bool same(const lk::Resource& a, const lk::Resource& b) {
    return a.branch() == b.branch() && a.hash() == b.hash();
  }
  grpc::Status take(const google::protobuf::RepeatedPtrField<lk::Resource>& resources, const std::string& owner,
                    google::protobuf::RepeatedPtrField<lk::Lock>* out) {
    // First a pass that only checks, then one that grants, so a request gets all of its locks or
    // none: with A free and B held by another owner, A is not taken either.
    for (const auto& r : resources) {
      for (const auto& l : s_->locks)
        if (same(l.resource(), r) && l.owner() != owner)
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "locked by " + l.owner());
    }
    for (const auto& r : resources) {
      // A lock the owner already holds stays as it is and is not granted again.
      bool mine = false;
      // The list already includes locks pushed earlier in this loop, so a resource named twice in
      // one request is granted once.
      for (const auto& l : s_->locks) mine = mine || (same(l.resource(), r) && l.owner() == owner);
      if (mine) continue;
      lk::Lock l;
      *l.mutable_resource() = r;
      l.set_owner(owner);
      // A fixed time with a fraction of a second, so replies are the same on every run and still
      // carry both fields.
      l.mutable_locked_at()->set_seconds(1700000000);
      l.mutable_locked_at()->set_nanos(250000000);
      s_->locks.push_back(l);
      *out->Add() = l;
    }
    return grpc::Status::OK;
  }
  // Under s_->mu.
  std::string user_of(grpc::ServerContext* ctx) const {
    // A token from the token exchange leads to its user id. Any other authorization header counts
    // as "user" and none at all as "anonymous", so callers with unknown tokens share one owner.
    const std::string token = GrpcRemote::State::bearer(ctx);
    if (auto it = s_->issued.find(token); it != s_->issued.end()) return it->second;
    auto it = ctx->client_metadata().find("authorization");
    return it == ctx->client_metadata().end() ? "anonymous" : "user";
  }
  // users is keyed by token, so finding an id takes a walk through the values.
  bool registered(const std::string& user) const {
    for (const auto& [token, u] : s_->users)
      if (u.id == user) return true;
    return false;
  }
  grpc::Status Lock(grpc::ServerContext* ctx, const lk::LockRequest* in, lk::LockResponse* out) override {
    ENTER("zorq.lock.LockService", Lock);
    // The owner is the caller, worked out from its token and not from anything in the request.
    return take(in->resources(), user_of(ctx), out->mutable_locks());
  }
  grpc::Status AdminLock(grpc::ServerContext* ctx, const lk::AdminLockRequest* in, lk::AdminLockResponse* out) override {
    ENTER("zorq.lock.LockService", AdminLock);
    // The owner comes from the request, which lets one caller take locks in another's name.
    return take(in->resources(), in->owner(), out->mutable_locks());
  }
  grpc::Status Query(grpc::ServerContext* ctx, const lk::QueryRequest* in, lk::QueryResponse* out) override {
    ENTER("zorq.lock.LockService", Query);
    for (const auto& l : s_->locks) {
      // Each filter that is present must match and an absent one lets everything pass, so an empty
      // request returns all locks.
      if (in->has_branch() && in->branch() != l.resource().branch()) continue;
      if (in->has_owner() && in->owner() != l.owner()) continue;
      if (in->has_path() && in->path() != l.resource().description()) continue;
      *out->add_result() = l;
    }
    return grpc::Status::OK;
  }
  grpc::Status Status(grpc::ServerContext* ctx, const lk::StatusRequest* in, lk::StatusResponse* out) override {
    ENTER("zorq.lock.LockService", Status);
    // Resources without a lock are simply left out, so the reply can be shorter than the request
    // and cannot be matched to it by position.
    for (const auto& r : in->resources())
      for (const auto& l : s_->locks)
        if (same(l.resource(), r)) *out->add_locks() = l;
    return grpc::Status::OK;
  }
  grpc::Status Unlock(grpc::ServerContext* ctx, const lk::UnlockRequest* in, lk::UnlockResponse* out) override {
    ENTER("zorq.lock.LockService", Unlock);
    // A registered user releases only its own locks; another user's lock stays held and is
    // not reported.
    const std::string caller = user_of(ctx);
    // A caller that is not registered, such as "user" or "anonymous", may release anyone's lock.
    const bool checked = registered(caller);
    for (const auto& r : in->resources())
      for (auto it = s_->locks.begin(); it != s_->locks.end();)
        if (same(it->resource(), r) && (!checked || it->owner() == caller)) {
          *out->add_resources() = it->resource();
          // The resource is copied into the reply before this, as erase destroys the lock; the
          // iterator it returns is the one after it, so the loop does not advance in this case.
          it = s_->locks.erase(it);
        } else {
          ++it;
        }
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Only notes which address was to be obliterated; the fragment itself stays in the store.
class Admin final : public zorq::rpc::AdminService::Service {
 public:
  explicit Admin(GrpcRemote::State* s) : s_(s) {}
  grpc::Status Obliterate(grpc::ServerContext* ctx, const zorq::model::ObliterateRequest* in,
                          zorq::model::ObliterateResponse*) override {
    ENTER("zorq.rpc.AdminService", Obliterate);
    // Hash and context bytes joined into one string, the order in which an address is laid out
    // elsewhere here.
    s_->obliterated.push_back(in->address().hash() + in->address().context());
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Counts the storage streams the remote is serving.
struct Streaming {
  // Counting in the constructor and destructor covers every way out of a stream handler, including
  // a drop or an error in the middle of a stream.
  explicit Streaming(GrpcRemote::State* s) : s_(s) {
    std::lock_guard lock(s_->mu);
    ++s_->live_streams;
  }
  ~Streaming() {
    std::lock_guard lock(s_->mu);
    --s_->live_streams;
  }
  GrpcRemote::State* s_;
};

// Passes storage calls to the two local stores. The stream handlers share one pattern: enter(),
// then for each request read the count and delay, a possible drop, the store call and one reply.
// They call the immutable store without s_->mu, so streams can work side by side.
class Storage final : public st::StorageService::Service {
 public:
  explicit Storage(GrpcRemote::State* s) : s_(s) {}

  // Takes the status out as it returns it, so one drop ends one stream and the client's next
  // attempt goes through.
  std::optional<grpc::Status> drop_for(const char* name) {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->drops.find(name); it != s_->drops.end()) {
      auto status = it->second;
      s_->drops.erase(it);
      return status;
    }
    return std::nullopt;
  }

  // Serves both Get and GetMetadata, which differ only in whether the payload is sent. The full
  // method name is for the call record, the bare one for counts, delays and drops.
  grpc::Status serve_get(grpc::ServerContext* ctx, const char* method, const char* name, bool payload,
                         grpc::ServerReaderWriter<st::GetResponse, drav::model::v1::Address>* stream) {
    // A failure queued for the method ends the stream before a request is read and before it is
    // counted as live.
    if (auto injected = s_->enter(ctx, method, true)) return *injected;
    drav::model::v1::Address a;
    Streaming live(s_);
    while (stream->Read(&a)) {
      s_->request(name);
      // Checked after reading, so the request that hits the drop was received but gets no reply,
      // while replies already written went out before it.
      if (auto drop = drop_for(name)) return *drop;
      // Looked up anew for each request: without the partition metadata, every address may name a
      // different repository through its context.
      auto got = s_->store->get(partition_of(ctx, &a), address_of(a), StoreMatch::MatchFull);
      // A missing fragment fails its request; the details name it.
      if (!got) return grpc::Status(grpc::StatusCode::NOT_FOUND, "fragment not found", a.hash() + a.context());
      st::GetResponse reply;
      *reply.mutable_address() = a;
      // The store's own bookkeeping bits stay in the store.
      reply.mutable_fragment()->set_flags(got.value().first.flags & 0xFFFFu);
      reply.mutable_fragment()->set_size_payload(got.value().first.size_payload);
      reply.mutable_fragment()->set_size_content(got.value().first.size_content);
      if (payload) reply.set_payload(std::string(got.value().second.span().begin(), got.value().second.span().end()));
      if (payload && !reply.payload().empty()) {
        std::lock_guard lock(s_->mu);
        // Empty payloads do not use up the count, as they have no byte to flip. The middle one is
        // changed, index 2 of 5, while the address and sizes stay right, so only a check of the
        // content can notice.
        if (s_->damaged_gets > 0) {
          --s_->damaged_gets;
          (*reply.mutable_payload())[reply.payload().size() / 2] ^= 0x5a;
        }
      }
      stream->Write(reply);
    }
    return grpc::Status::OK;
  }
  grpc::Status Get(grpc::ServerContext* ctx,
                   grpc::ServerReaderWriter<st::GetResponse, drav::model::v1::Address>* stream) override {
    return serve_get(ctx, "/drav.storage.v1.StorageService/Get", "Get", true, stream);
  }
  grpc::Status GetMetadata(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<st::GetResponse, drav::model::v1::Address>* stream) override {
    return serve_get(ctx, "/drav.storage.v1.StorageService/GetMetadata", "GetMetadata", false, stream);
  }
  grpc::Status Put(grpc::ServerContext* ctx, grpc::ServerReaderWriter<st::PutResponse, st::PutRequest>* stream) override {
    if (auto injected = s_->enter(ctx, "/drav.storage.v1.StorageService/Put", true)) return *injected;
    st::PutRequest in;
    Streaming live(s_);
    while (stream->Read(&in)) {
      s_->request("Put");
      if (auto drop = drop_for("Put")) return *drop;
      const auto& f = in.fragment();
      // The payload is passed as a copy because the next Read overwrites the request message.
      auto put = s_->store->put(partition_of(ctx, &in.address()), address_of(in.address()),
                                drav_base::Fragment{f.flags(), f.size_payload(), f.size_content()},
                                drav_base::Bytes::copy_of(std::span(
                                    reinterpret_cast<const std::uint8_t*>(in.payload().data()), in.payload().size())),
                                false);
      if (!put) return grpc::Status(grpc::StatusCode::INTERNAL, "store refused the fragment");
      // With records kept, the fragment is flushed before the reply, so a client that got its
      // answer finds the fragment again after the remote was killed. Without them the extra work
      // is skipped.
      if (!s_->records_file.empty() && !s_->store->flush(false))
        return grpc::Status(grpc::StatusCode::INTERNAL, "store could not write the fragment out");
      st::PutResponse reply;
      *reply.mutable_address() = in.address();
      stream->Write(reply);
    }
    return grpc::Status::OK;
  }
  grpc::Status Copy(grpc::ServerContext* ctx,
                    grpc::ServerReaderWriter<st::CopyResponse, st::CopyRequest>* stream) override {
    if (auto injected = s_->enter(ctx, "/drav.storage.v1.StorageService/Copy", true)) return *injected;
    st::CopyRequest in;
    Streaming live(s_);
    while (stream->Read(&in)) {
      s_->request("Copy");
      if (auto drop = drop_for("Copy")) return *drop;
      // The source repository comes from the request and the target from the client's partition
      // metadata, or the source again if there is none. Only the context is replaced; the content
      // hash is carried over, which lets a copy work without sending the payload.
      auto copied = s_->store->copy(context_of(in.source_repository_id()), address_of(in.source_address()),
                                    partition_of(ctx, context_of(in.source_repository_id())), context_of(in.target_context()), false);
      if (!copied)
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "source not found",
                            in.source_address().hash() + in.source_address().context());
      st::CopyResponse reply;
      reply.set_source_repository_id(in.source_repository_id());
      *reply.mutable_source_address() = in.source_address();
      stream->Write(reply);
    }
    return grpc::Status::OK;
  }
  grpc::Status Query(grpc::ServerContext* ctx, const st::QueryRequest* in, st::QueryResponse* out) override {
    ENTER("drav.storage.v1.StorageService", Query);
    std::vector<drav_base::Address> addresses;
    // The order is kept because the answers carry no address: result n belongs to address n of the
    // request.
    for (const auto& a : in->addresses()) addresses.push_back(address_of(a));
    auto found = s_->store->exist_batch(partition_of(ctx, nullptr), addresses, StoreMatch::MatchFull);
    if (!found) return grpc::Status(grpc::StatusCode::INTERNAL, "query failed");
    // One byte per address as the storage protocol has it: 0 when the store holds the address
    // itself, non-zero when it lacks it.
    for (auto m : found.value()) out->add_results(m == StoreMatch::MatchFull ? 0 : 1);
    // Leaves the answer one entry short, so a query for 3 addresses gets 2 results. An empty
    // answer cannot be shortened and does not use up the count.
    if (s_->short_queries > 0 && out->results_size() > 0) {
      --s_->short_queries;
      out->mutable_results()->RemoveLast();
    }
    return grpc::Status::OK;
  }
  grpc::Status Verify(grpc::ServerContext* ctx, const st::VerifyRequest* in, st::VerifyResponse* out) override {
    ENTER("drav.storage.v1.StorageService", Verify);
    auto found = s_->store->exist(partition_of(ctx, &in->address()), address_of(in->address()), StoreMatch::MatchFull);
    // A failed lookup counts the same as a missing fragment: both are reported as corrupted.
    const bool present = found && found.value() == StoreMatch::MatchFull;
    out->set_corrupted(!present);
    // 7 is a heal outcome the client does not know.
    out->set_healed(in->heal() ? (present ? 0 : 7) : 0);
    return grpc::Status::OK;
  }
  grpc::Status MutableLoad(grpc::ServerContext* ctx, const st::MutableLoadRequest* in,
                           st::MutableLoadResponse* out) override {
    ENTER("drav.storage.v1.StorageService", MutableLoad);
    // The key kind is narrowed to one byte, the width the store takes, and is part of the lookup
    // beside the key.
    auto v = s_->records->load(partition_of(ctx, nullptr), hash_of(in->key()), static_cast<std::uint8_t>(in->key_kind()));
    if (!v) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no record");
    out->set_value(text_of(v.value()));
    return grpc::Status::OK;
  }
  grpc::Status MutableStore(grpc::ServerContext* ctx, const st::MutableStoreRequest* in,
                            st::MutableStoreResponse*) override {
    ENTER("drav.storage.v1.StorageService", MutableStore);
    // The partition comes only from the call's metadata, since this request has no address to take
    // a context from.
    auto r = s_->records->store(partition_of(ctx, nullptr), hash_of(in->key()), hash_of(in->value()),
                                static_cast<std::uint8_t>(in->key_kind()));
    if (!r) return grpc::Status(grpc::StatusCode::INTERNAL, "store failed");
    // Flushed before the answer for the same reason as in Put: an answered write must outlive the
    // process.
    if (!s_->records_file.empty() && !s_->records->flush(false))
      return grpc::Status(grpc::StatusCode::INTERNAL, "records could not be written out");
    return grpc::Status::OK;
  }
  grpc::Status MutableCompareAndSwap(grpc::ServerContext* ctx, const st::MutableCompareAndSwapRequest* in,
                                     st::MutableCompareAndSwapResponse* out) override {
    ENTER("drav.storage.v1.StorageService", MutableCompareAndSwap);
    const auto expected = hash_of(in->expected());
    const auto replacement = hash_of(in->new_value());
    // The store returns the value it found. If that equals expected the swap took place, so the
    // reply is the new value; otherwise it is the one that stands. With A stored, expecting A and
    // offering B answers B, and with C stored it answers C.
    auto r = s_->records->compare_and_swap(partition_of(ctx, nullptr), hash_of(in->key()), expected, replacement,
                                           static_cast<std::uint8_t>(in->key_kind()));
    if (!r) return grpc::Status(grpc::StatusCode::INTERNAL, "compare and swap failed");
    if (!s_->records_file.empty() && !s_->records->flush(false))
      return grpc::Status(grpc::StatusCode::INTERNAL, "records could not be written out");
    // The value the record holds now.
    out->set_current_value(text_of(r.value() == expected ? replacement : r.value()));
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// Plays the sign-in service. Its answers are built from the request wherever possible, so callers
// can predict them, and users added with add_user() take precedence over made-up ones.
class Auth final : public zelvik_zorq::ZorqAuthApi::Service {
 public:
  explicit Auth(GrpcRemote::State* s) : s_(s) {}
  grpc::Status ExchangeUserTokenForMultiresourceToken(
      grpc::ServerContext* ctx, const zelvik_zorq::ExchangeUserTokenForMultiresourceTokenRequest* in,
      zelvik_zorq::ExchangeUserTokenForMultiresourceTokenResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", ExchangeUserTokenForMultiresourceToken);
    // Noted before any early return, so the list also shows exchanges that were answered without a
    // token.
    for (const auto& r : in->resources()) s_->exchange_resources.push_back(r);
    if (s_->exchange_token && s_->exchange_token->empty()) return grpc::Status::OK;  // a reply without a token
    std::string token = s_->exchange_token.value_or("");
    if (!s_->exchange_token) {
      // Resources "a" and "b" give "token-for-a+b", so the token itself shows what was asked for.
      for (const auto& r : in->resources()) token += (token.empty() ? "token-for-" : "+") + r;
      // A registered user's repository token is a token the library can read: it names the
      // user and admits the remote's host.
      if (auto user = s_->users.find(GrpcRemote::State::bearer(ctx)); user != s_->users.end()) {
        // Three parts joined by dots, as in a JWT: header, claims and a signature part that is
        // only the text "sig". The made-up token becomes the resource claim, so different
        // resources still give different tokens.
        token = b64url(R"({"alg":"RS256"})") + "." +
                b64url(R"({"iss":"localhost","sub":")" + user->second.id + R"(","name":")" + user->second.name +
                       R"(","exp":4102444800,"aud":"localhost","resource":")" + token + "\"}") +
                ".sig";
        // Lets later calls that carry this token be traced to the user, for lock owners and push
        // events. Being part of the records, it is saved when the handler ends.
        s_->issued[token] = user->second.id;
      }
    }
    out->mutable_token()->set_user_token(token);
    out->mutable_token()->set_expires_at(-5);
    return grpc::Status::OK;
  }
  grpc::Status StartAuthSession(grpc::ServerContext* ctx, const zelvik_zorq::StartAuthSessionRequest* in,
                                zelvik_zorq::StartAuthSessionResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", StartAuthSession);
    // Derived from the client's own state, so GetAuthSession can check that the two belong
    // together without a table of sessions.
    out->set_session_code("code-" + in->client_state());
    if (s_->session)
      out->set_login_url("http://127.0.0.1:" + std::to_string(s_->http_port) + "/login?code=code-" + in->client_state());
    else
      out->set_login_url("https://" + s_->host + "/login");
    return grpc::Status::OK;
  }
  grpc::Status GetAuthSession(grpc::ServerContext* ctx, const zelvik_zorq::GetAuthSessionRequest* in,
                              zelvik_zorq::GetAuthSessionResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", GetAuthSession);
    // An OK reply without a token is how this service says that there is nothing to hand out.
    if (in->session_code().empty()) return grpc::Status::OK;
    if (s_->session) {
      // Only the session this client started, and only once its page was visited.
      if (in->session_code() != "code-" + in->client_state() || !s_->visited_codes.contains(in->session_code()))
        return grpc::Status::OK;
      // Reached only when the code fits this client and serve_logins() has seen its page fetched;
      // before that the reply stays empty, so a client can simply ask again.
      out->mutable_user_token()->set_user_token(s_->session->user_token);
      out->mutable_user_token()->set_user_id(s_->session->user_id);
      out->mutable_user_token()->set_expires_at(123);
      return grpc::Status::OK;
    }
    out->mutable_user_token()->set_user_token("user-token");
    out->mutable_user_token()->set_user_id("u1");
    out->mutable_user_token()->set_user_name("User One");
    out->mutable_user_token()->set_expires_at(123);
    return grpc::Status::OK;
  }
  grpc::Status ExchangeExternalTokenForUserToken(grpc::ServerContext* ctx,
                                                 const zelvik_zorq::ExchangeExternalTokenForUserTokenRequest* in,
                                                 zelvik_zorq::ExchangeExternalTokenForUserTokenResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", ExchangeExternalTokenForUserToken);
    if (in->external_token().empty()) return grpc::Status::OK;
    if (s_->session) {
      // With a session set, each non-empty external token signs in as that session's user.
      out->mutable_user_token()->set_user_token(s_->session->user_token);
      out->mutable_user_token()->set_user_id(s_->session->user_id);
      return grpc::Status::OK;
    }
    // The external token is repeated in the answer, so a caller can see that its own token
    // arrived.
    out->mutable_user_token()->set_user_token("user-for-" + in->external_token());
    out->mutable_user_token()->set_user_id("u1");
    return grpc::Status::OK;
  }
  grpc::Status GetUserInfo(grpc::ServerContext* ctx, const zelvik_zorq::GetUserInfoRequest* in,
                           zelvik_zorq::GetUserInfoResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", GetUserInfo);
    for (const auto& id : in->user_ids()) {
      auto* u = out->add_user_info();
      u->set_user_id(id);
      // Given to every id first and replaced below for a registered one, so each id asked for gets
      // exactly one entry, in order.
      u->set_display_name("Name of " + id);
      for (const auto& [token, user] : s_->users)
        if (user.id == id) u->set_display_name(user.name);
    }
    return grpc::Status::OK;
  }
  grpc::Status GetUserId(grpc::ServerContext* ctx, const zelvik_zorq::GetUserIdRequest* in,
                         zelvik_zorq::GetUserIdResponse* out) override {
    ENTER("zelvik_zorq.ZorqAuthApi", GetUserId);
    // Registered names are searched first, so even a user registered as "nobody" is found before
    // the special case below.
    for (const auto& [token, user] : s_->users)
      if (user.name == in->user_name()) {
        out->mutable_user_info()->set_user_id(user.id);
        out->mutable_user_info()->set_display_name(user.name);
        return grpc::Status::OK;
      }
    // The one unregistered name that has no user: the reply is OK with no user info. All others
    // get an id made from the name.
    if (in->user_name() == "nobody") return grpc::Status::OK;
    out->mutable_user_info()->set_user_id("id-of-" + in->user_name());
    out->mutable_user_info()->set_display_name(in->user_name());
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// The login pages of browser sign-ins: a plain HTTP listener on loopback that marks a
// session's page visited when "GET /login?code=<code>" arrives.
void serve_logins(GrpcRemote::State* s) {
  // Handles one connection at a time on its own thread. The loop ends when accept fails, which the
  // destructor brings about by shutting the listening socket down.
  for (;;) {
    const int client = accept(s->http_fd, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buffer[1024];
    // A request may arrive in pieces, so reading goes on until the blank line that ends the
    // headers. The size limit stops a sender that never sends one.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string status = "404 Not Found";
    const std::string prefix = "GET /login?code=";
    if (request.rfind(prefix, 0) == 0) {
      // Takes the text between the prefix and the next space: "GET /login?code=code-abc HTTP/1.1"
      // gives "code-abc", the same text StartAuthSession handed out.
      const std::string code = request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size());
      std::lock_guard lock(s->mu);
      s->visited_codes.insert(code);
      // Counts fetches, not codes: loading the same page twice adds 2 here but only one entry to
      // visited_codes.
      ++s->logins;
      status = "200 OK";
    }
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(client, reply.data(), reply.size());
    close(client);
  }
}

// Has to finish before StartAuthSession can give out a usable login address, because the port is
// not known until the socket is bound.
void start_logins(GrpcRemote::State* s) {
  s->http_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->http_fd < 0) throw std::runtime_error("login listener: socket failed");
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below writes the chosen
  // port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(s->http_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(s->http_fd, 16) != 0 ||
      getsockname(s->http_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("login listener: bind failed");
  s->http_port = ntohs(address.sin_port);
  // The thread works on a bare pointer to the state, so the destructor joins it before the state
  // goes away.
  s->http = std::thread(serve_logins, s);
}

// Holds one long-lived stream per subscriber. It calls enter() itself instead of using ENTER,
// because holding mu for the life of the stream would stop every other call, including the push
// that should wake it.
class Notifications final : public drav::notification::NotificationService::Service {
 public:
  explicit Notifications(GrpcRemote::State* s) : s_(s) {}
  grpc::Status Subscribe(grpc::ServerContext* ctx, const drav::notification::SubscribeRequest* in,
                         grpc::ServerWriter<drav::notification::Event>* w) override {
    if (auto injected = s_->enter(ctx, "/drav.notification.NotificationService/Subscribe")) return *injected;
    // Shared between this stream and the list that publish() walks.
    auto me = std::make_shared<GrpcRemote::State::Subscriber>();
    me->repository = in->repository();
    {
      std::lock_guard lock(s_->mu);
      // Added before the headers go out, so a client that has seen the headers is already in the
      // list and misses no later event.
      s_->subscribers.push_back(me);
    }
    // The stream is accepted: its headers go out before any event.
    w->SendInitialMetadata();
    // Streams events until the client goes away.
    while (!ctx->IsCancelled()) {
      std::deque<drav::notification::Event> ready;
      {
        std::unique_lock lock(s_->mu);
        // The limit of 100 ms is there for cancellation, which does not signal the condition
        // variable: a client that has gone away is noticed at the next round.
        s_->notified.wait_for(lock, std::chrono::milliseconds(100), [&] { return !me->events.empty(); });
        // Swapped out under the lock and written after it is released, so a slow client does not
        // block the other handlers.
        ready.swap(me->events);
      }
      for (auto& event : ready)
        if (!w->Write(event)) break;
    }
    std::lock_guard lock(s_->mu);
    std::erase(s_->subscribers, me);
    return grpc::Status::OK;
  }
  GrpcRemote::State* s_;
};

// One set of services for one remote, all pointing at the same State. gRPC keeps plain pointers to
// them, so the object must stay at its address while the server runs.
struct Services {
  Notifications notifications;
  Environment environment;
  Repository repository;
  Revision revision;
  Locks lock;
  Admin admin;
  Storage storage;
  Auth auth;
  explicit Services(GrpcRemote::State* s)
      : notifications(s), environment(s), repository(s), revision(s), lock(s), admin(s), storage(s), auth(s) {}
};

// The services of every remote, until the remote is destroyed. Never destroyed themselves: a
// remote that lives to the process's end (one for a whole test program) still runs its handlers
// while the exit destroys static objects, and a handler asleep in a delay then wakes into its
// service's members.
std::mutex* const g_services_mu = new std::mutex();
// Keyed by the state's address, which is unique among living remotes; the destructor removes the
// entry before that state is freed.
auto* const g_services = new std::map<GrpcRemote::State*, std::unique_ptr<Services>>();

}  // namespace

namespace {

// Writes a 4-byte length in the machine's own byte order, then the bytes, so text may contain
// zeros or newlines. "ab" becomes 02 00 00 00 61 62 on a little-endian machine.
void put_text(std::string& out, const std::string& text) {
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out += text;
}

// Reads what put_text wrote and moves the view past it. Both lengths are checked before use, so a
// truncated file gives false instead of a read beyond the end.
bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (in.size() < 4) return false;
  std::memcpy(&n, in.data(), 4);
  in.remove_prefix(4);
  if (in.size() < n) return false;
  text.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Writes the number of entries as text, then key and value in turn. A sorted map always gives its
// entries in the same order, which helps save() recognise unchanged records.
template <class Map, class Encode>
void put_map(std::string& out, const Map& map, Encode encode) {
  put_text(out, std::to_string(map.size()));
  for (const auto& [key, value] : map) {
    put_text(out, key);
    put_text(out, encode(value));
  }
}

// The counterpart of put_map; it stops at the first entry that is cut short or that decode
// refuses. Entries decoded before that stay in the target map, so the caller has to treat false as
// fatal.
template <class Decode>
bool take_map(std::string_view& in, Decode decode) {
  std::string count;
  if (!take_text(in, count)) return false;
  for (std::size_t i = 0, n = std::stoul(count); i < n; ++i) {
    std::string key, value;
    if (!take_text(in, key) || !take_text(in, value) || !decode(key, value)) return false;
  }
  return true;
}

}  // namespace

void GrpcRemote::State::save() {
  // Without a records file every save is a no-op, so ENTER can request one after each call.
  if (records_file.empty()) return;
  std::string out;
  // The maps follow each other without names or tags, so their order here is the file format:
  // load() must read them in the same order.
  put_map(out, repositories, [](const auto& r) { return r.SerializeAsString(); });
  put_map(out, repository_metadata, [](const std::string& v) { return v; });
  put_map(out, branches, [](const auto& b) { return b.SerializeAsString(); });
  put_map(out, branch_metadata, [](const std::string& v) { return v; });
  std::map<std::string, std::string> lock_list;
  // Locks are a list, so each gets its position as a key. Starting from 1000000 keeps the keys
  // equally long and makes text order the list order: "1000009" sorts before "1000010", whereas
  // "9" would sort after "10".
  for (std::size_t i = 0; i < locks.size(); ++i) lock_list[std::to_string(1000000 + i)] = locks[i].SerializeAsString();
  put_map(out, lock_list, [](const std::string& v) { return v; });
  // Joined by a newline and split at the first one by load(), so an id must not contain a newline
  // while a name may.
  put_map(out, users, [](const User& u) { return u.id + '\n' + u.name; });
  put_map(out, issued, [](const std::string& v) { return v; });
  if (out == saved) return;
  // Written aside and renamed over the file, so a kill at any moment leaves either the old
  // records or the new ones. What the remote survives is its process being killed, not the
  // machine going down: what a write handed to the system stays, and nothing is synced, as
  // the stores' own flushes do not sync either.
  const std::filesystem::path aside = records_file.string() + ".new";
  // Truncates whatever an interrupted save left behind. Mode 0600 keeps the file to its owner, as
  // it contains user and repository tokens.
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("writing the remote's records failed");
  // A short write counts as a failure; the file beside it still has the old records at that point,
  // because the rename has not happened.
  const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  if (!written) throw std::runtime_error("writing the remote's records failed");
  std::filesystem::rename(aside, records_file);
  // Updated only after the rename, so a save that failed is not mistaken for one that reached the
  // file.
  saved = std::move(out);
}

// Runs in the constructor before the server starts, so no handler can be using the maps and no
// lock is taken.
void GrpcRemote::State::load() {
  // A missing file is a first start, not an error.
  if (records_file.empty() || !std::filesystem::exists(records_file)) return;
  const std::string text = read_file(records_file);
  std::string_view in = text;
  std::map<std::string, std::string> lock_list;
  // Read in the order save() writes them. The chain stops at the first map that fails, as
  // everything after it would be read from the wrong place.
  const bool ok =
      take_map(in, [&](const std::string& k, const std::string& v) { return repositories[k].ParseFromString(v); }) &&
      take_map(in, [&](const std::string& k, const std::string& v) { return repository_metadata[k] = v, true; }) &&
      take_map(in, [&](const std::string& k, const std::string& v) { return branches[k].ParseFromString(v); }) &&
      take_map(in, [&](const std::string& k, const std::string& v) { return branch_metadata[k] = v, true; }) &&
      take_map(in, [&](const std::string& k, const std::string& v) { return lock_list[k] = v, true; }) &&
      take_map(in,
               [&](const std::string& k, const std::string& v) {
                 // Without a newline the whole text is the id and the name is empty; substr with
                 // npos then takes all of it.
                 const auto cut = v.find('\n');
                 users[k] = User{v.substr(0, cut), cut == std::string::npos ? std::string() : v.substr(cut + 1)};
                 return true;
               }) &&
      take_map(in, [&](const std::string& k, const std::string& v) { return issued[k] = v, true; });
  if (!ok) throw std::runtime_error("the remote's records are damaged: " + records_file.string());
  // Walks the keys in text order, which brings the locks back in the order in which they were
  // saved.
  for (const auto& [order, bytes] : lock_list) locks.emplace_back().ParseFromString(bytes);
  // Set to the file's text, so the first call that changes nothing does not rewrite it.
  saved = text;
}

// Builds in order of need: the saved records, the two stores, the services, then the server that
// starts calling them. A failure in the records or stores throws before any port is opened.
GrpcRemote::GrpcRemote(Options options) : state_(std::make_unique<State>()) {
  state_->host = options.host;
  if (options.keep_records) {
    if (options.store_dir.empty()) throw std::runtime_error("records are kept beside the stores");
    std::filesystem::create_directories(options.store_dir);
    state_->records_file = options.store_dir / "records";
    // Done before the server starts, so the first client already sees the repositories, branches
    // and tokens of the last run.
    state_->load();
  }
  std::optional<std::filesystem::path> where;
  // Stays unset when no directory is given, and both stores are opened with the same choice.
  if (!options.store_dir.empty()) where = options.store_dir;
  drav_storage::local::ImmutableStoreOptions store_options;
  store_options.flush_delay_secs = 1;
  auto store = drav_storage::local::LocalImmutableStore::open(where, store_options);
  if (!store) throw std::runtime_error("opening the remote's immutable store failed");
  state_->store = store.value();
  auto records = drav_storage::local::LocalMutableStore::open(where, 1, 1, 1000);
  if (!records) throw std::runtime_error("opening the remote's mutable store failed");
  state_->records = records.value();
  auto services = std::make_unique<Services>(state_.get());
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds;
  // A certificate path switches the server to TLS, and url() follows through state_->tls. Key and
  // certificate are read once here, so changing the files later has no effect on a running remote.
  if (!options.certificate.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({read_file(options.key), read_file(options.certificate)});
    creds = grpc::SslServerCredentials(ssl);
    state_->tls = true;
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // gRPC writes the bound port through the last argument when the server starts, so with port 0
  // the real number is in state_->port after BuildAndStart.
  builder.AddListeningPort(options.host + ":" + std::to_string(options.port), creds, &state_->port);
  // The builder keeps the address and does not take ownership, so the services have to outlive the
  // server.
  builder.RegisterService(&services->environment);
  builder.RegisterService(&services->repository);
  builder.RegisterService(&services->revision);
  builder.RegisterService(&services->lock);
  builder.RegisterService(&services->admin);
  builder.RegisterService(&services->storage);
  builder.RegisterService(&services->auth);
  builder.RegisterService(&services->notifications);
  state_->server = builder.BuildAndStart();
  start_logins(state_.get());
  // The move hands over only the pointer; the services stay at the addresses gRPC was given.
  std::lock_guard lock(*g_services_mu);
  (*g_services)[state_.get()] = std::move(services);
}

// Takes things down in the opposite direction: first the server, so no handler is left, then the
// login thread, and last the services those handlers ran in. The state goes after this body, as a
// member.
GrpcRemote::~GrpcRemote() {
  // Calls still running get 2 seconds to finish and are then cancelled, which also ends open
  // subscriptions, as these run until their client goes away.
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  state_->server->Wait();
  // Makes the blocked accept return so the thread can end; the descriptor is closed only after the
  // join, while nothing uses it any more.
  shutdown(state_->http_fd, SHUT_RDWR);
  state_->http.join();
  close(state_->http_fd);
  std::lock_guard lock(*g_services_mu);
  g_services->erase(state_.get());
}

std::uint16_t GrpcRemote::port() const { return static_cast<std::uint16_t>(state_->port); }

// Uses the port the server was really given, so it is right for port 0 as well.
std::string GrpcRemote::url() const {
  return std::string(state_->tls ? "grpcs://" : "grpc://") + state_->host + ":" + std::to_string(port());
}

// Adds behind what is still queued, while an empty list empties the queue instead. The method is
// given by its bare name, as enter() looks it up.
void GrpcRemote::fail_next(const std::string& method, std::vector<grpc::Status> statuses) {
  std::lock_guard lock(state_->mu);
  if (statuses.empty()) state_->failures[method].clear();
  for (auto& s : statuses) state_->failures[method].push_back(std::move(s));
}
void GrpcRemote::delay(const std::string& method, std::chrono::milliseconds d) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier delay; zero turns it off. Unary calls wait once, storage streams before
  // each reply.
  state_->delays[method] = d;
}
// Resets what makes calls fail, wait or answer wrongly. Recorded calls, users, the session, the
// exchange token and the environment stay as they are.
void GrpcRemote::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
  state_->delays.clear();
  state_->drops.clear();
  state_->damaged_gets = 0;
  state_->short_queries = 0;
  state_->overwrites = 0;
}

void GrpcRemote::overwrite_pushes(int count) {
  std::lock_guard lock(state_->mu);
  // Sets the count and does not add to it, so 0 cancels any that are left.
  state_->overwrites = count;
}

void GrpcRemote::shorten_queries(int count) {
  std::lock_guard lock(state_->mu);
  // Applies to the storage query only; the lock query of the same name ignores it.
  state_->short_queries = count;
}

void GrpcRemote::damage_gets(int count) {
  std::lock_guard lock(state_->mu);
  // Counts replies, not streams: with 2, two fragments read over one Get stream are both damaged.
  state_->damaged_gets = count;
}

// A subscriber counts from before its headers are sent until its stream has noticed the end, so
// after a client leaves the number can lag a little.
std::size_t GrpcRemote::subscribers() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

// Holds one drop per method, so a second call before the first is used replaces it. Only Get,
// GetMetadata, Put and Copy look here.
void GrpcRemote::drop_stream(const std::string& method, grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->drops[method] = std::move(status);
}
std::vector<CallRecord> GrpcRemote::calls() const {
  std::lock_guard lock(state_->mu);
  // Returned by value, so the caller's list does not change while further calls arrive.
  return state_->calls;
}
// Matches whole path parts from the end: "Get" counts ".../StorageService/Get" but not
// ".../EnvironmentGet", because the character before the match must be a slash. The size test
// comes first, so neither the subtraction nor the index can go below zero.
std::size_t GrpcRemote::count(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& c : state_->calls) n += c.method.size() > method.size() &&
                                           c.method.compare(c.method.size() - method.size(), method.size(), method) == 0 &&
                                           c.method[c.method.size() - method.size() - 1] == '/';
  return n;
}
// Clears the call records alone; the per-stream request counts and the list of exchanged resources
// go on.
void GrpcRemote::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}
// Takes effect from the next EnvironmentGet; a client that has already asked keeps what it was
// told.
void GrpcRemote::set_environment(EnvironmentSettings settings) {
  std::lock_guard lock(state_->mu);
  state_->environment = std::move(settings);
}
std::vector<std::string> GrpcRemote::exchange_resources() const {
  std::lock_guard lock(state_->mu);
  return state_->exchange_resources;
}
std::size_t GrpcRemote::stream_requests(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  // Looked up with find, so asking about a method that was never streamed gives 0 without adding
  // an entry.
  auto it = state_->stream_requests.find(method);
  return it == state_->stream_requests.end() ? 0 : it->second;
}
std::size_t GrpcRemote::live_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->live_streams;
}
// No lock is needed, as the pointer is set once in the constructor. The caller shares ownership,
// so the store can outlive the remote.
std::shared_ptr<drav_storage::local::LocalImmutableStore> GrpcRemote::store() const { return state_->store; }

// Keyed by the token, so adding the same token again replaces the user. Saved at once, since no
// handler's ENTER runs here to do it.
void GrpcRemote::add_user(std::string user_token, std::string user_id, std::string user_name) {
  std::lock_guard lock(state_->mu);
  state_->users[std::move(user_token)] = State::User{std::move(user_id), std::move(user_name)};
  state_->save();
}

// Switches sign-in from the built-in user to this one. It is not part of the saved records, so it
// has to be set again after a restart.
void GrpcRemote::set_session(SessionSettings settings) {
  std::lock_guard lock(state_->mu);
  state_->session = std::move(settings);
}

std::size_t GrpcRemote::logins() const {
  std::lock_guard lock(state_->mu);
  return state_->logins;
}

// Passing no value goes back to tokens made from the resources; an empty string makes the exchange
// answer without one.
void GrpcRemote::set_exchange_token(std::optional<std::string> token) {
  std::lock_guard lock(state_->mu);
  state_->exchange_token = std::move(token);
}

}  // namespace grpc_peer
