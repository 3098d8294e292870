// The gRPC service clients against a gRPC remote on loopback with TLS: every call of each
// client, what each gRPC status leads to (waits and repeats, a reconnect, the error kind),
// the tokens and repository ids the calls carry, and where a token may not go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "drav_base/runtime/runtime.h"
#include "drav_test/program_wide.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/auth/token_source.h"
#include "drav_transport/grpc/authorization.h"
#include "drav_transport/grpc/builders.h"
#include "drav_transport/grpc/clients.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_transport/grpc/storage_client.h"
#include "fake_tokens.h"
#include "grpc_remote.h"
#include "test_ca.h"

// The gRPC library's resolver and TLS threads keep per-thread OpenSSL error state and c-ares
// buffers that live until the process ends.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libcares.so\n"; }

namespace {

namespace rt = drav_base::runtime;
namespace g = drav_transport::grpc;
namespace types = drav_transport::types;
using drav_base::Address;
using drav_base::Bytes;
using drav_base::Context;
using drav_base::Fragment;
using drav_base::Hash;
using drav_transport::ProtocolError;

// The byte fills all 16 places, so tests can keep their data apart on the shared remote by picking
// different numbers.
Context ctx(std::uint8_t b) {
  std::array<std::uint8_t, 16> a;
  a.fill(b);
  return Context(a);
}
// Like ctx but 32 bytes long; hash(0) would equal the zero hash that stands for an absent value in
// several checks below.
Hash hash(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return Hash(a);
}

// One authority and one remote for the whole program: the gRPC library reads its trusted
// roots once per process.
struct World {
  // Members are initialised in the order they are declared: the authority writes into dir and the
  // certificate comes from the authority, so these three must keep their order.
  drav_test::TempDir dir{"grpc-remote"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  quic_peer::IssuedCertificate leaf = ca.issue("server");
  std::shared_ptr<fake_tokens::FakeTokens> tokens = std::make_shared<fake_tokens::FakeTokens>();
  // A pointer, because the remote can start only once the constructor has put its options
  // together.
  std::unique_ptr<grpc_peer::GrpcRemote> remote;
  // The remote serves the authentication API too; the certificate names localhost.
  std::string auth_url;
  World() {
    // Has to happen before the first TLS channel of the process; the 1 replaces a value inherited
    // from the environment.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca.certificate().c_str(), 1);
    grpc_peer::GrpcRemote::Options options;
    options.certificate = leaf.certificate;
    options.key = leaf.key;
    options.store_dir = dir.path() / "store";
    remote = std::make_unique<grpc_peer::GrpcRemote>(options);
    // The port is known only once the remote is up, so the address and the tokens stored under it
    // come after it.
    auth_url = "https://localhost:" + std::to_string(remote->port());
    // Users signed in at the remote; it issues "token-for-zorq-<id>" for a repository.
    for (const char* id : {"alice", "carol"}) tokens->put(auth_url, id, "user-token", {"localhost"});
    // Both users hold the same token, so one description covers them. The tokens the remote issues
    // end in a repository id, which is why those are described by prefix.
    tokens->describe("user-token", fake_tokens::in_an_hour(), {"localhost"});
    tokens->describe_prefix("token-for-", fake_tokens::in_an_hour(), {"localhost"});
    // These settings hold for the whole process. Short waits keep the repeats quick: 60 slow-down
    // waits of at most 4 ms come to about a quarter of a second.
    auto& t = g::tuning();
    t.slow_down.delay_ms = 1;
    t.slow_down.max_delay_ms = 4;
    t.reconnect.delay_ms = 5;
    t.reconnect.max_delay_ms = 20;
    t.reconnect.max_attempts = 3;
    t.connect_timeout = std::chrono::milliseconds(5000);
    // From here on the clients look up their tokens in this store, for every test of the program.
    drav_transport::auth::set_token_source(tokens);
  }
};
World& world() {
  // Never destroyed: the in-process remote cannot be stopped once the libraries go at exit.
  static World* w = [] {
    auto* made = new World();
    // The object is never deleted, so the destructor of its TempDir does not run and the directory
    // has to be removed at exit by other means.
    drav_test::remove_at_exit(made->dir.path());
    return made;
  }();
  return *w;
}

class GrpcClients : public ::testing::Test {
 protected:
  // Only the record of calls is emptied. Repositories, branches, locks and stored fragments stay
  // on the remote from test to test, so a test has to use ids of its own or clean up after itself.
  void SetUp() override { world().remote->clear_calls(); }
  grpc_peer::GrpcRemote& remote() { return *world().remote; }
  std::string url() { return world().remote->url(); }
  // The localhost name the certificate holds, so the host check of TLS passes.
  std::string host_url() { return "grpcs://localhost:" + std::to_string(remote().port()); }

  // Unwraps a result that has to be a success, putting the error's text into the test's output
  // when it is not.
  template <class T>
  static T ok(drav_transport::ProtocolResult<T> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::move(r).value();
  }
  std::string header(const std::string& method, const std::string& key) {
    for (const auto& c : remote().calls())
      if (c.method.ends_with("/" + method)) {
        auto it = c.metadata.find(key);
        return it == c.metadata.end() ? "<none>" : it->second;
      }
    return "<no call>";
  }
};

TEST_F(GrpcClients, EndpointOfARemote) {
  // A null port_env means the variable is unset, which is not the same as the empty string in the
  // last case.
  struct Case {
    const char* remote;
    const char* port_env;
    const char* endpoint;
  };
  // The cases fix the port rules: the TLS schemes leave out 443, plain ones get 41337 when the URL
  // has no port or has 80, and the variable overrides even a port written in the URL. An empty
  // variable gives an address with no port.
  for (const auto& c : {Case{"dravs://example.com", nullptr, "https://example.com/"},
                        Case{"grpcs://example.com:443", nullptr, "https://example.com/"},
                        Case{"grpc://example.com", nullptr, "http://example.com:41337/"},
                        Case{"http://example.com:80", nullptr, "http://example.com:41337/"},
                        Case{"grpc://example.com:50051", nullptr, "http://example.com:50051/"},
                        Case{"grpc://example.com:50051", "7000", "http://example.com:7000/"},
                        Case{"grpc://example.com", "", "http://example.com/"}}) {
    // The variable outlives each pass, so a case without one has to clear what the case before it
    // set.
    if (c.port_env)
      setenv("DRAV_GRPC_PORT", c.port_env, 1);
    else
      unsetenv("DRAV_GRPC_PORT");
    auto e = g::endpoint_for(c.remote);
    ASSERT_TRUE(e) << c.remote;
    EXPECT_EQ(e.value().text, c.endpoint) << c.remote;
  }
  // One value is no number and the other lies above 65535, the highest port; both must fail with
  // the remote named in the error.
  for (const char* bad : {"abc", "70000"}) {
    setenv("DRAV_GRPC_PORT", bad, 1);
    auto e = g::endpoint_for("grpc://example.com");
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("remote grpc://example.com is invalid"), std::string::npos);
  }
  // The rest of the tests run in this process and would otherwise take their port from the
  // variable.
  unsetenv("DRAV_GRPC_PORT");
  EXPECT_FALSE(g::endpoint_for("not a url"));
  // A leading plus is accepted. A minus, a fraction, a space, no digits or a number too large all
  // give the fallback, here 30.
  EXPECT_EQ(g::parse_keep_alive("+15", 30), 15u);
  for (const char* v : {"-5", "1.5", " 15", "", "+", "99999999999999999999999"})
    EXPECT_EQ(g::parse_keep_alive(v, 30), 30u) << v;
}

// The last argument asks for sharing. All three connections are still held when they are compared,
// so equal pointers do mean the same object.
TEST_F(GrpcClients, SharedChannelPerEndpoint) {
  auto a = ok(rt::block_on(g::connect(host_url(), {}, true)));
  auto b = ok(rt::block_on(g::connect(host_url(), {}, true)));
  auto c = ok(rt::block_on(g::connect(host_url(), {}, false)));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

// Nothing is expected to listen on port 1, so the attempt is refused. The bound equals the connect
// timeout set in World, which shows that the call neither waited that out nor went through
// repeats.
TEST_F(GrpcClients, UnreachableEndpointFailsAtTheFirstAttempt) {
  const auto start = std::chrono::steady_clock::now();
  auto r = rt::block_on(g::connect("grpcs://127.0.0.1:1", {}, true));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("gRPC connection to https://127.0.0.1:1/"), std::string::npos)
      << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(GrpcClients, EnvironmentConversion) {
  // Zeros are read in two ways: a batch size of 0 comes back as not set, while a compression mode
  // of 0 is kept as a real value.
  grpc_peer::GrpcRemote::EnvironmentSettings s;
  s.auth_url = "vorn-auth://auth.example.com";
  s.max_query_batch = 0;
  s.compression_mode = 0;
  remote().set_environment(s);
  auto env = ok(rt::block_on(ok(rt::block_on(g::environment({}, host_url())))->get()));
  ASSERT_TRUE(env.endpoint);
  EXPECT_EQ(env.endpoint->auth_url, "vorn-auth://auth.example.com");
  EXPECT_FALSE(env.endpoint->storage_url);
  ASSERT_TRUE(env.config);
  EXPECT_FALSE(env.config->max_query_batch);
  EXPECT_EQ(env.config->compression_mode, 0);  // present 0 differs from absent

  // With both parts left out of the reply, the record must have empty optionals and not parts full
  // of defaults.
  s.with_endpoint = s.with_config = false;
  remote().set_environment(s);
  env = ok(rt::block_on(ok(rt::block_on(g::environment({}, host_url())))->get()));
  EXPECT_FALSE(env.endpoint);
  EXPECT_FALSE(env.config);
  // This call is made before any sign-in is known, so it has to go out without a token.
  EXPECT_EQ(header("EnvironmentGet", "authorization"), "<none>");
}

// What each status of the service leads to, for one call of each client shape.
TEST_F(GrpcClients, StatusHandling) {
  using grpc::Status;
  using grpc::StatusCode;
  // The statuses are served one per call before normal answers resume; kind is the start of the
  // error's debug text, and calls counts the first attempt too.
  struct Case {
    const char* name;
    std::vector<Status> statuses;
    const char* kind;  // "" for success
    std::size_t calls;
  };
  // The counts follow from the statuses: two refusals and one served call make 3, and 61 means one
  // call and 60 repeats. In the bounded case ten losses are queued but only 5 calls may arrive, so
  // the client has to give up by itself.
  const std::vector<Case> cases = {
      {"slow down twice, then served", {Status(StatusCode::RESOURCE_EXHAUSTED, "busy"), Status(StatusCode::RESOURCE_EXHAUSTED, "busy")}, "", 3},
      {"slow down past every wait", std::vector<Status>(61, Status(StatusCode::RESOURCE_EXHAUSTED, "busy")), "SlowDown", 61},
      {"lost connection once: reconnect and repeat", {Status(StatusCode::UNAVAILABLE, "gone")}, "", 2},
      {"unknown counts as lost", {Status(StatusCode::UNKNOWN, "?")}, "", 2},
      {"lost on every pass: bounded", std::vector<Status>(10, Status(StatusCode::UNAVAILABLE, "gone")), "Disconnected", 5},
      {"not found", {Status(StatusCode::NOT_FOUND, "no")}, "NotFound", 1},
      {"permission denied", {Status(StatusCode::PERMISSION_DENIED, "no")}, "NotAuthorized", 1},
      {"unauthenticated is internal", {Status(StatusCode::UNAUTHENTICATED, "who")}, "Internal", 1},
      {"out of range", {Status(StatusCode::OUT_OF_RANGE, "big")}, "Oversized", 1},
      {"unimplemented", {Status(StatusCode::UNIMPLEMENTED, "nope")}, "NotSupported", 1},
      {"failed precondition", {Status(StatusCode::FAILED_PRECONDITION, "x")}, "Internal", 1},
  };
  // One client serves all the cases, so it also has to stay usable after a case that ended in a
  // lost connection.
  auto revision = ok(rt::block_on(g::revision({}, host_url(), "", "", ctx(1))));
  auto repository = ok(rt::block_on(g::repository({}, host_url(), "", "")));
  for (const auto& c : cases) {
    for (const char* method : {"BranchMetadataGet", "RepositoryList"}) {
      // The count checked at the end of the pass must cover this pass alone.
      remote().clear_calls();
      remote().fail_next(method, c.statuses);
      std::string kind;
      if (std::string(method) == "BranchMetadataGet") {
        auto r = rt::block_on(revision->branch_metadata_get(ctx(2)));
        if (!r) kind = r.error().debug();
      } else {
        auto r = rt::block_on(repository->list());
        if (!r) kind = r.error().debug();
      }
      // The bounded case uses 5 of its 10 statuses; the other 5 would fail the calls of the next
      // case.
      remote().fail_next(method, {});  // nothing left over for the next case
      EXPECT_EQ(kind.substr(0, std::string(c.kind).size()), c.kind) << c.name << " " << method << ": " << kind;
      // An empty kind makes the comparison above compare two empty strings, which holds for any
      // error, so success needs this check of its own.
      if (std::string(c.kind).empty()) {
        EXPECT_TRUE(kind.empty()) << c.name << " " << method << ": " << kind;
      }
      EXPECT_EQ(remote().count(method), c.calls) << c.name << " " << method;
    }
  }
}

// The word is found in any letter case, and the call is then not repeated, unlike other
// UNAVAILABLE answers. The same word under INTERNAL leaves an ordinary internal error.
TEST_F(GrpcClients, MaintenanceIsRecognisedOnlyFromUnavailable) {
  auto env = ok(rt::block_on(g::environment({}, host_url())));
  remote().fail_next("EnvironmentGet", {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Down for MAINTENANCE")});
  auto r = rt::block_on(env->get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get<drav_base::error::Maintenance>());
  EXPECT_EQ(remote().count("EnvironmentGet"), 1u);
  remote().fail_next("EnvironmentGet", {grpc::Status(grpc::StatusCode::INTERNAL, "maintenance")});
  r = rt::block_on(env->get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_internal());
}

TEST_F(GrpcClients, RepositoryCalls) {
  // No identity is named; as alice and carol hold the same token, the header is the same whichever
  // of them is used.
  auto client = ok(rt::block_on(g::repository({}, host_url(), world().auth_url, "")));
  auto created = ok(rt::block_on(client->create(ctx(9), "demo", "", ctx(10), "main", std::string())));
  EXPECT_EQ(created.name, "demo");
  EXPECT_EQ(created.id.bytes, ctx(9).bytes);
  // Repository calls carry the user's own token and no partition, not a token exchanged for one
  // repository as the revision client sends.
  EXPECT_EQ(header("RepositoryCreate", "authorization"), "Bearer user-token");
  EXPECT_EQ(header("RepositoryCreate", "drav-partition-bin"), "<none>");

  EXPECT_EQ(ok(rt::block_on(client->query(ctx(9)))).name, "demo");
  EXPECT_EQ(ok(rt::block_on(client->query(std::string("demo")))).id.bytes, ctx(9).bytes);
  auto missing = rt::block_on(client->query(std::string("other")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<drav_base::error::NotFound>());

  EXPECT_TRUE(ok(rt::block_on(client->metadata_get(ctx(9)))).is_zero());
  // A zero hash as the expected value means that nothing is set yet, which holds for a new
  // repository.
  EXPECT_EQ(ok(rt::block_on(client->metadata_set(ctx(9), Hash(), hash(5)))).metadata, hash(5));
  // A stale expectation leaves the reference as it is.
  EXPECT_EQ(ok(rt::block_on(client->metadata_set(ctx(9), hash(1), hash(6)))).metadata, hash(5));
  EXPECT_EQ(ok(rt::block_on(client->metadata_get(ctx(9)))), hash(5));

  auto listed = ok(rt::block_on(client->list()));
  // Exactly one: no other test leaves a repository on the shared remote, and this one removes its
  // own below.
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(rt::block_on(client->remove(ctx(9))));
  // The second removal shows that the first took effect, and that a missing repository is an error
  // and not a silent success.
  auto again = rt::block_on(client->remove(ctx(9)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().get<drav_base::error::NotFound>());
}

TEST_F(GrpcClients, RevisionCalls) {
  auto client = ok(rt::block_on(g::revision({}, host_url(), world().auth_url, "", ctx(1))));
  // The hash of the one stack point is what the create call gives back as the branch's latest, and
  // what the query by name finds.
  const std::vector<types::BranchPoint> stack = {{ctx(3), hash(4)}};
  EXPECT_EQ(ok(rt::block_on(client->branch_create(ctx(3), "main", "work", "", stack))), hash(4));
  // The "-bin" headers carry the 16 raw bytes of ctx(1), while the token holds the same id as
  // text. Both header names have to be sent with the same value.
  const std::string id(16, '\x01');
  EXPECT_EQ(header("BranchCreate", "authorization"), "Bearer token-for-zorq-" + ctx(1).to_string());
  EXPECT_EQ(header("BranchCreate", "drav-partition-bin"), id);
  EXPECT_EQ(header("BranchCreate", "zorq-repository-id-bin"), id);

  auto q = ok(rt::block_on(client->branch_query(std::nullopt, std::string("main"))));
  EXPECT_EQ(q.id, ctx(3));
  EXPECT_EQ(q.latest, hash(4));
  // A forced push comes back with a message; the plain one after it has none, and an absent
  // message must stay an empty optional.
  auto pushed = ok(rt::block_on(client->branch_push(ctx(3), hash(8), true, false)));
  EXPECT_EQ(pushed.revision_signature, hash(8));
  EXPECT_EQ(pushed.message, "forced");
  EXPECT_FALSE(ok(rt::block_on(client->branch_push(ctx(3), hash(9), false, false))).message);

  auto branches = ok(rt::block_on(client->branch_list()));
  ASSERT_EQ(branches.size(), 1u);
  // The second push moved the branch from hash(8) to hash(9), while the stack is still the one
  // given at creation.
  EXPECT_EQ(branches[0].latest, hash(9));
  EXPECT_EQ(branches[0].stack, stack);

  // The listing starts at the number asked for, so the first of its three items is number 5.
  auto listing = ok(rt::block_on(client->revision_list(types::RevisionListNumber{ctx(3), 5})));
  ASSERT_EQ(listing.items.size(), 3u);
  EXPECT_EQ(listing.items[0].number, 5u);
  EXPECT_EQ(listing.signature_forward, hash(0x7f));
  EXPECT_TRUE(listing.signature_backward.is_zero());  // absent

  // The pair gives whether the swap was made and the value now held. The next call expects
  // hash(7), finds hash(2) and changes nothing, as the last read confirms.
  auto [swapped, now] = ok(rt::block_on(client->branch_metadata_set(ctx(3), Hash(), hash(2))));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(now, hash(2));
  EXPECT_FALSE(ok(rt::block_on(client->branch_metadata_set(ctx(3), hash(7), hash(6)))).first);
  EXPECT_EQ(ok(rt::block_on(client->branch_metadata_get(ctx(3)))), hash(2));

  ASSERT_TRUE(rt::block_on(client->branch_delete(ctx(3))));
  auto gone = rt::block_on(client->branch_query(ctx(3), std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().get<drav_base::error::NotFound>());
}

TEST_F(GrpcClients, LockAndAdminCalls) {
  auto locks = ok(rt::block_on(g::lock({}, host_url(), world().auth_url, "", ctx(1))));
  const types::LockResource file{"a/b.txt", ctx(2), hash(3)};
  // Without an owner the request goes out as Lock, for the user of the token.
  auto taken = ok(rt::block_on(locks->lock({file}, std::nullopt)));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].resource.description, "a/b.txt");
  EXPECT_EQ(taken[0].locked_at, 1700000000250u);
  EXPECT_EQ(header("Lock", "authorization"), "Bearer token-for-zorq-" + ctx(1).to_string());
  // Another owner cannot take it.
  auto refused = rt::block_on(locks->lock({file}, std::string("bob")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_internal());
  // Naming an owner sends the request as AdminLock; a count of 1 shows that the refusal was not
  // repeated.
  EXPECT_EQ(remote().count("AdminLock"), 1u);

  EXPECT_EQ(ok(rt::block_on(locks->query(std::nullopt, std::nullopt, std::string("a/b.txt")))).size(), 1u);
  // Bob's request was refused, so he holds nothing, and that is an empty list rather than an
  // error.
  EXPECT_EQ(ok(rt::block_on(locks->query(std::nullopt, std::string("bob"), std::nullopt))).size(), 0u);
  EXPECT_EQ(ok(rt::block_on(locks->status({file}))).size(), 1u);
  // Releases the lock on the shared remote and gives back the resource, hash included.
  auto released = ok(rt::block_on(locks->unlock({file})));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].hash, hash(3));
  EXPECT_TRUE(ok(rt::block_on(locks->status({file}))).empty());

  auto admin = ok(rt::block_on(g::admin({}, host_url(), world().auth_url, "", ctx(1))));
  ASSERT_TRUE(rt::block_on(admin->obliterate(Address(hash(1), ctx(1)))));
  EXPECT_EQ(header("Obliterate", "zorq-repository-id-bin"), std::string(16, '\x01'));
}

// Lock replies may be up to 32 MiB, past gRPC's usual 4 MiB; a reply over that fails at once
// as an oversized message instead of being waited out and repeated.
TEST_F(GrpcClients, LockRepliesUpTo32MiB) {
  // A repository of its own keeps these large locks out of the replies other tests count.
  auto locks = ok(rt::block_on(g::lock({}, host_url(), world().auth_url, "", ctx(4))));
  // Each lock request stays under the server's own 4 MiB limit; the query answers them all.
  const std::string long_path(3 * 1024 * 1024, 'p');
  // The index at the end of the path makes each lock a different one. A failed ASSERT leaves only
  // the lambda, so the test itself would go on.
  auto take = [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      const types::LockResource resource{long_path + std::to_string(i), ctx(5), hash(static_cast<std::uint8_t>(i))};
      ASSERT_EQ(ok(rt::block_on(locks->lock({resource}, std::nullopt))).size(), 1u) << i;
    }
  };
  // Three paths of 3 MiB make a reply of a little over 9 MiB: past the usual limit and well under
  // the raised one.
  take(0, 3);
  auto answered = rt::block_on(locks->query(ctx(5), std::nullopt, std::nullopt));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered.value().size(), 3u);

  const std::size_t queries = remote().count("Query");
  take(3, 12);  // 12 locks: a 36 MiB reply
  // gRPC reports a message over the limit as RESOURCE_EXHAUSTED, the code a busy service uses too,
  // so the client has to tell the two apart or it would wait and ask again.
  auto refused = rt::block_on(locks->query(ctx(5), std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<drav_base::error::Oversized>(), nullptr) << refused.error().message();
  // Just one more Query arrived, so the large reply was not asked for a second time.
  EXPECT_EQ(remote().count("Query"), queries + 1);
}

TEST_F(GrpcClients, OneAuthorizationPerKeyAndChannel) {
  // Taken first so that the check at the end counts only the exchanges this test causes.
  const std::size_t before = remote().count("ExchangeUserTokenForMultiresourceToken");
  auto c = ok(rt::block_on(g::connect(host_url(), {}, true)));
  auto a = rt::block_on(g::repository_authz(c, world().auth_url, "carol", ctx(4)));
  auto b = rt::block_on(g::repository_authz(c, world().auth_url, "carol", ctx(4)));
  auto other = rt::block_on(g::repository_authz(c, world().auth_url, "carol", ctx(5)));
  // The second request has to return the object of the first without another exchange, while
  // another repository needs a token of its own: three requests, two exchanges.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), other.get());
  EXPECT_EQ(a->authz_token(), "token-for-zorq-" + ctx(4).to_string());
  EXPECT_EQ(remote().count("ExchangeUserTokenForMultiresourceToken") - before, 2u);
}

TEST_F(GrpcClients, StorageCalls) {
  auto storage = ok(rt::block_on(g::storage({}, host_url(), world().auth_url, "", true)));
  // The correlation id is given once here and then travels in the headers of the session's
  // streams, as the Put below shows.
  const auto session = ok(rt::block_on(storage->session_start(ctx(1), "corr-1")));
  std::vector<std::uint8_t> data(1000, 7);
  // An address is the hash of the content together with a context, so the same bytes under ctx(2)
  // are another address, which the copy below relies on.
  const Address address(Hash::hash_buffer(data), ctx(1));
  const Fragment fragment{3, 1000, 1000};
  ASSERT_TRUE(rt::block_on(storage->put(session, address, fragment, Bytes(data))));
  EXPECT_EQ(header("Put", "x-zelvik-correlation-id"), "corr-1");
  EXPECT_EQ(header("Put", "authorization"), "Bearer token-for-zorq-" + ctx(1).to_string());

  auto [got_fragment, payload] = ok(rt::block_on(storage->get(session, address)));
  EXPECT_EQ(got_fragment, fragment);
  EXPECT_EQ(std::vector<std::uint8_t>(payload.span().begin(), payload.span().end()), data);
  EXPECT_EQ(ok(rt::block_on(storage->get_metadata(session, address))), fragment);

  auto results = ok(rt::block_on(storage->query(session, {address, Address(hash(9), ctx(1))})));
  // One byte per address, in the order asked: 0 for the stored one, 1 for the missing one.
  EXPECT_EQ(std::vector<std::uint8_t>(results.span().begin(), results.span().end()), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_FALSE(ok(rt::block_on(storage->verify(session, address, true))).corrupted);
  // Nothing is stored under hash(9), and the verify call reports that as corrupted instead of
  // failing.
  auto damaged = ok(rt::block_on(storage->verify(session, Address(hash(9), ctx(1)), true)));
  EXPECT_TRUE(damaged.corrupted);
  EXPECT_EQ(damaged.healed, 2);  // an outcome this client does not know

  // The copy keeps the hash and changes only the context, so it is fetched with the same hash
  // under ctx(2).
  ASSERT_TRUE(rt::block_on(storage->copy(session, ctx(1), address, ctx(2))));
  auto copied = ok(rt::block_on(storage->get(session, Address(address.hash, ctx(2)))));
  EXPECT_EQ(copied.first, fragment);
  EXPECT_TRUE(copied.second == Bytes(data));

  // A missing fragment fails only its own request; the stream then ends.
  auto missing = rt::block_on(storage->get(session, Address(hash(9), ctx(1))));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("get: NotFound"), std::string::npos) << missing.error().message();

  auto load = rt::block_on(storage->mutable_load(session, hash(1), 255));
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().get<drav_base::error::NotFound>());
  ASSERT_TRUE(rt::block_on(storage->mutable_store(session, hash(1), hash(2), 255)));
  EXPECT_EQ(ok(rt::block_on(storage->mutable_load(session, hash(1), 255))), hash(2));
  // A swap returns the value held afterwards. The first expects hash(2), finds it and gives
  // hash(3); the second expects hash(2) again, finds hash(3) and gives that back unchanged, with
  // no error.
  EXPECT_EQ(ok(rt::block_on(storage->mutable_compare_and_swap(session, hash(1), hash(2), hash(3), 255))), hash(3));
  EXPECT_EQ(ok(rt::block_on(storage->mutable_compare_and_swap(session, hash(1), hash(2), hash(4), 255))), hash(3));

  ASSERT_TRUE(rt::block_on(storage->session_stop(session)));
  // A stopped session is refused with the client's own message, although the fragment is still on
  // the remote.
  auto stopped = rt::block_on(storage->get(session, address));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "gRPC session not found");
}

TEST_F(GrpcClients, ConcurrentGetsOfOneAddressAreOneWireRequest) {
  // With no address for authentication and no identity the calls carry no token, which these
  // stream tests do not need.
  auto storage = ok(rt::block_on(g::storage({}, host_url(), "", "", true)));
  const auto session = ok(rt::block_on(storage->session_start(ctx(1), "c")));
  std::vector<std::uint8_t> data(64, 1);
  const Address address(Hash::hash_buffer(data), ctx(1));
  ASSERT_TRUE(rt::block_on(storage->put(session, address, Fragment{0, 64, 64}, Bytes(data))));
  // The first request is answered late, so the others arrive while it is in flight.
  remote().delay("Get", std::chrono::milliseconds(300));
  // The remote counts messages on the streams here, not calls: one stream carries many requests.
  const std::size_t before = remote().stream_requests("Get");
  std::vector<rt::JoinHandle<drav_transport::ProtocolResult<std::pair<Fragment, Bytes>>>> gets;
  // The requests run as separate tasks so that they overlap; awaited one after the other, each
  // would send a message of its own.
  for (int i = 0; i < 8; ++i) gets.push_back(rt::spawn(storage->get(session, address)));
  for (auto& h : gets) {
    auto [fragment, payload] = ok(rt::block_on(std::move(h)));
    EXPECT_EQ(fragment.size_payload, 64u);
    EXPECT_TRUE(payload == Bytes(data));
  }
  // The delay would stay on the shared remote and slow down the fetch below and later tests.
  remote().delay("Get", std::chrono::milliseconds(0));
  EXPECT_EQ(remote().stream_requests("Get") - before, 1u);
  // Answered, the address goes out again on the next request.
  ASSERT_TRUE(rt::block_on(storage->get(session, address)));
  EXPECT_EQ(remote().stream_requests("Get") - before, 2u);
}

// A stream the service ends fails the request its status names, or every request in flight;
// the session's later requests of that kind fail until a new session is started.
TEST_F(GrpcClients, DroppedStreams) {
  auto storage = ok(rt::block_on(g::storage({}, host_url(), "", "", true)));
  const auto session = ok(rt::block_on(storage->session_start(ctx(1), "d")));
  std::vector<std::uint8_t> data(100, 3);
  const Address address(Hash::hash_buffer(data), ctx(1));
  ASSERT_TRUE(rt::block_on(storage->put(session, address, Fragment{0, 100, 100}, Bytes(data))));

  // The error details name the request that failed: 32 bytes of hash followed by 16 of context, 48
  // in all.
  const std::string details(reinterpret_cast<const char*>(address.hash.bytes.data()), 32);
  remote().drop_stream("Get", grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away",
                                           details + std::string(reinterpret_cast<const char*>(ctx(1).bytes.data()), 16)));
  auto named = rt::block_on(storage->get(session, address));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "get: Unavailable: going away");
  // The drop has been used up by the call before; this one fails because the session's stream for
  // gets is gone.
  EXPECT_FALSE(rt::block_on(storage->get(session, address)));

  std::vector<std::uint8_t> more(50, 4);
  // A new address, whose fragment the remote does not hold yet; it is put again below through the
  // new session.
  const Address other(Hash::hash_buffer(more), ctx(1));
  remote().drop_stream("Put", grpc::Status(grpc::StatusCode::INTERNAL, "disk failed"));
  auto unnamed = rt::block_on(storage->put(session, other, Fragment{0, 50, 50}, Bytes(more)));
  ASSERT_FALSE(unnamed);
  // Its requestor cannot be named by the status, but learns how the stream ended.
  EXPECT_EQ(unnamed.error().message(), "put: Internal: disk failed");

  // A new session has new streams.
  const auto fresh = ok(rt::block_on(storage->session_start(ctx(1), "d2")));
  EXPECT_TRUE(ok(rt::block_on(storage->get(fresh, address))).second == Bytes(data));
  ASSERT_TRUE(rt::block_on(storage->put(fresh, other, Fragment{0, 50, 50}, Bytes(more))));
  // What was put is in the remote's store.
  auto kept = remote().store()->get(ctx(1), other, drav_storage::StoreMatch::MatchFull);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept.value().second == Bytes(more));
}

// A stream cut with Unknown and no address, as a connection that turned to noise ends it: an
// upload is told of a lost connection, while a fetch gets an internal error, which its readers
// answer by fetching again through a new session.
TEST_F(GrpcClients, AStreamCutWithUnknownTellsAnUploadOfALostConnection) {
  auto storage = ok(rt::block_on(g::storage({}, host_url(), "", "", true)));
  std::vector<std::uint8_t> data(80, 6);
  const Address address(Hash::hash_buffer(data), ctx(1));
  // The fragment goes in through a session of its own, so the streams that are cut below have not
  // been used before.
  const auto seeding = ok(rt::block_on(storage->session_start(ctx(1), "seed")));
  ASSERT_TRUE(rt::block_on(storage->put(seeding, address, Fragment{0, 80, 80}, Bytes(data))));
  struct Case {
    const char* stream;
    bool disconnected;
    const char* message;  // of the internal error otherwise
  };
  for (const auto& c : {Case{"Put", true, ""}, Case{"Get", false, "get: Unknown: Stream removed"}}) {
    SCOPED_TRACE(c.stream);
    // Each case needs a new session, since a cut stream leaves its session unable to serve that
    // kind of request.
    const auto session = ok(rt::block_on(storage->session_start(ctx(1), std::string("noise-") + c.stream)));
    remote().drop_stream(c.stream, grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"));
    // Starts out as a success, so a fetch that went through unexpectedly would leave it so and be
    // caught by the ASSERT below.
    drav_transport::ProtocolResult<void> failed;
    if (std::string(c.stream) == "Put") {
      std::vector<std::uint8_t> more(40, 8);
      failed = rt::block_on(storage->put(session, Address(Hash::hash_buffer(more), ctx(1)), Fragment{0, 40, 40}, Bytes(more)));
    } else if (auto got = rt::block_on(storage->get(session, address)); !got) {
      failed = drav_base::Err(std::move(got).error());
    }
    ASSERT_FALSE(failed);
    // Looks at the error's type for both cases; the text is compared only for the internal error.
    EXPECT_EQ(failed.error().get<drav_base::error::Disconnected>() != nullptr, c.disconnected) << failed.error().message();
    if (!c.disconnected) {
      EXPECT_EQ(failed.error().message(), c.message);
    }
  }
}

// A storage call on a channel in its reconnect back-off waits a moment for the attempt it asks
// for; the wait suspends the call, so another call queued behind it on the same runtime thread
// goes on meanwhile. The remote here takes connections and never answers, so the attempt lasts
// longer than the wait.
TEST_F(GrpcClients, AWaitForTheChannelHoldsNoRuntimeThread) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the system picks a free one, and getsockname then
  // reads it back for the channel.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Bound but not listening, the port refuses: the channel's first attempt fails.
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(ntohs(at.sin_port)),
                                       ::grpc::InsecureChannelCredentials());
  // The true asks an idle channel to connect; without it the state would stay idle and the loop
  // would wait for nothing.
  auto state = channel->GetState(true);
  const auto give_up = std::chrono::system_clock::now() + std::chrono::seconds(10);
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < give_up) {
    // Returns when the state is no longer the one passed in, or at the deadline, so the state is
    // read again on each pass.
    channel->WaitForStateChange(state, give_up);
    state = channel->GetState(true);
  }
  ASSERT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
  // The kernel now completes connections from its backlog though nothing accepts them. The next
  // attempt gets connected and then waits for a reply that does not come.
  ASSERT_EQ(::listen(silent, 16), 0);

  g::Endpoint e;
  e.host = "127.0.0.1";
  // Built by hand around the prepared channel, since the usual way of making a storage client
  // would open one of its own.
  auto storage = std::make_shared<g::GRPCStorage>(std::make_shared<g::GRPCConnection>(e, std::weak_ptr<drav_transport::Connection>{}, channel), "", "");
  // With a single worker, a wait that blocked the thread would keep the second call from running
  // at all until it was over.
  auto one_thread = rt::Runtime::create({.worker_threads = 1, .max_blocking_threads = 1});
  std::atomic<int> finished{0};
  // The reference to finished lives in the closure and not in the coroutine's frame, so the lambda
  // has to be a named variable that outlives both tasks.
  auto ends = [&finished](auto op) -> rt::Task<int> {
    [[maybe_unused]] auto outcome = co_await std::move(op);
    co_return ++finished;
  };
  // Neither session exists, so each call ends as soon as it is past the channel.
  auto waiting = one_thread->spawn(ends(storage->get(7, Address(hash(1), ctx(1)))));
  auto other = one_thread->spawn(ends(storage->get_metadata(8, Address(hash(2), ctx(1)))));
  const int other_at = one_thread->block_on(std::move(other));
  const int waiting_at = one_thread->block_on(std::move(waiting));
  EXPECT_EQ(other_at, 1) << "the other call waited for the first one's wait";
  EXPECT_EQ(waiting_at, 2);
  one_thread->shutdown_timeout(std::chrono::seconds(5));
  ::close(silent);
}

// A stream whose requestors hear nothing for the idle time is cancelled; a slow answer within
// it is waited for.
TEST_F(GrpcClients, SilentStreamIsCutOff) {
  auto& t = g::tuning();
  // The idle time is a setting of the whole process, kept here to be put back for the tests that
  // follow.
  const auto idle = t.stream_idle;
  t.stream_idle = std::chrono::milliseconds(400);
  auto storage = ok(rt::block_on(g::storage({}, host_url(), "", "", true)));
  std::vector<std::uint8_t> data(10, 5);
  const Address address(Hash::hash_buffer(data), ctx(1));
  const auto session = ok(rt::block_on(storage->session_start(ctx(1), "slow")));
  ASSERT_TRUE(rt::block_on(storage->put(session, address, Fragment{0, 10, 10}, Bytes(data))));

  // 150 ms is below the idle time of 400 ms, so the answer has to arrive.
  remote().delay("Get", std::chrono::milliseconds(150));
  EXPECT_TRUE(rt::block_on(storage->get(session, address)));

  remote().delay("Get", std::chrono::milliseconds(3000));
  // A new session has a stream of its own, so its idle time does not depend on the fetch before.
  const auto silent = ok(rt::block_on(storage->session_start(ctx(1), "silent")));
  const auto start = std::chrono::steady_clock::now();
  auto cut = rt::block_on(storage->get(silent, address));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Delay and idle time are put back before the checks, because a failed ASSERT would leave the
  // test at once.
  remote().delay("Get", std::chrono::milliseconds(0));
  t.stream_idle = idle;
  ASSERT_FALSE(cut);
  // The wait must reach the idle time of 400 ms, and its end well before the 3000 ms answer shows
  // that the client cut the stream by itself.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// A token travels only over TLS or to a loopback host; nothing else changes in the call.
TEST(GrpcTokens, OnlyOverTlsOrLoopback) {
  // The field sent is the expected answer for the host and tls pair.
  struct Case {
    const char* host;
    bool tls;
    bool sent;
  };
  for (const auto& c : {Case{"example.com", true, true}, Case{"example.com", false, false},
                        Case{"10.1.2.3", false, false}, Case{"127.0.0.1", false, true},
                        Case{"::1", false, true}, Case{"localhost", false, true}}) {
    g::Endpoint e;
    e.host = c.host;
    e.tls = c.tls;
    // No channel is needed, as the question is answered from the endpoint alone and no call is
    // made.
    g::GRPCConnection connection(e, {}, nullptr);
    EXPECT_EQ(connection.may_send_token(), c.sent) << c.host;
  }
  // Control characters are refused before anything is sent; a tab is allowed.
  ::grpc::ClientContext context;
  // A line break in a header value could start another header, so the call is refused with a
  // status and not sent without its token.
  EXPECT_EQ(g::inject_authorization(context, "a\nb", nullptr).error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(g::inject_authorization(context, "a\tb", nullptr).ok());
}

// An address of this machine outside loopback: DRAV_TEST_NON_LOOPBACK_ADDRESS, else the first
// IPv4 address of an interface that is up.
std::string non_loopback_address() {
  // The variable is returned as it is; setting it to an empty string makes the test skip itself.
  if (const char* set = std::getenv("DRAV_TEST_NON_LOOPBACK_ADDRESS")) return set;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may be listed without an address, so the null check has to come before its
    // family is read. Interfaces that are down, loopback or of another family are passed over.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  // The text was copied into found, so the list can go; each return after getifaddrs succeeded has
  // to pass through here.
  freeifaddrs(list);
  return found;
}

TEST(GrpcTokens, NotSentOverPlainTextOffLoopback) {
  const std::string address = non_loopback_address();
  if (address.empty()) GTEST_SKIP() << "this machine has no address outside loopback";
  // Called for its effects: with a token store in place and alice signed in, a token could be had,
  // so its absence below comes from the plain connection.
  world();  // users signed in, tokens issued
  // No certificate is given, so this second remote speaks plain text, on an address outside
  // loopback.
  grpc_peer::GrpcRemote::Options options;
  options.host = address;
  grpc_peer::GrpcRemote plain(options);
  auto client = rt::block_on(g::revision({}, plain.url(), world().auth_url, "alice", ctx(1)));
  ASSERT_TRUE(client);
  // The calls have to succeed without the token: it is left out, and the request is not refused by
  // the client.
  ASSERT_TRUE(rt::block_on(client.value()->branch_list()));
  auto repository = rt::block_on(g::repository({}, plain.url(), world().auth_url, "alice"));
  ASSERT_TRUE(repository);
  ASSERT_TRUE(rt::block_on(repository.value()->list()));
  // Both calls must have been recorded, since the loop below would pass on an empty list.
  ASSERT_EQ(plain.calls().size(), 2u);
  for (const auto& c : plain.calls()) EXPECT_EQ(c.metadata.count("authorization"), 0u) << c.method;
}

}  // namespace
