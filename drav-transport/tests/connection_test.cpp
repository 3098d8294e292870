// Remote addresses, the connection registry, connecting, the service clients of a connection
// and its storage sessions, against a protocol of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

#include "drav_base/runtime/runtime.h"
#include "drav_transport/auth/authentication.h"
#include "fake_tokens.h"
#include "drav_transport/session.h"
#include "fake_protocol.h"
#include "quic_fixture.h"

namespace {

using namespace transport_test;
using drav_transport::Connection;
using drav_transport::StorageSession;

// Runs connections against in-process fakes and compares what the fakes recorded with what callers
// got back. A test configures a FakeProtocol, registers it for a scheme, connects to a remote with
// that scheme, and then reads the fake's counters, URLs and session starts and stops. Connecting
// returns before the service clients are open, so tests first wait on a readiness cell, or poll
// for stops, and take the fake's mutex before reading its vectors. The registry of connections is
// shared by the whole process, which is why teardown drops its entries. The identity tests extend
// this fixture with a token source and an authentication service, both installed before
// connecting.
struct Registry : ::testing::Test {
  void TearDown() override { drav_transport::drop_connections(); }
};

// A returned connection only means that connect() succeeded: its service clients may still be
// opening, or may yet fail, and report through their *_ready cells. A failed connect is recorded
// without ending the test and yields nullptr, which callers here dereference without checking.
std::shared_ptr<Connection> connect_ok(const std::string& remote, std::string identity = "", Context repo = Context(),
                                       std::uint64_t storages = 1) {
  auto c = rt::block_on(drav_transport::connect(remote, std::move(identity), repo, storages));
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? c.value() : nullptr;
}

TEST(RemoteAddress, ParsesTheWayTheRegistryKeysIt) {
  struct Case {
    std::string text;
    std::string url;    // empty: an error
    std::string error;  // how the message starts
    const char* kind;   // "drav", "grpc" or ""
  };
  const Case cases[] = {
      {"", "", "no remote URL", ""},
      {"://", "", "remote :// is invalid: ", ""},
      {"storage.example/repo", "dravs://storage.example/repo", "", "drav"},
      {"DRAVS://Host.Example:41337/a", "dravs://Host.Example:41337/a", "", "drav"},
      {"zorqs://h", "zorqs://h", "", "drav"},
      {"zorq://h:1", "zorq://h:1", "", "drav"},
      {"drav://[::1]:9000/x?y=1", "drav://[::1]:9000/x?y=1", "", "drav"},
      {"grpcs://h", "grpcs://h", "", "grpc"},
      {"grpc://h", "grpc://h", "", "grpc"},
      {"nope://h", "", "remote nope://h is invalid: protocol nope was not recognized", ""},
      {"host/a://b", "", "remote host/a://b is invalid: ", ""},
      {"dravs://h:99999", "", "remote dravs://h:99999 is invalid: port out of range: 99999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = drav_transport::parse(c.text);
    if (c.url.empty()) {
      // ASSERT leaves the whole test, not just this row, so the first row with the wrong outcome
      // hides the rows after it. It has to come before error() is read.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_internal());
      // rfind with position 0 can only match at the very start, so this is a prefix test. Rows
      // such as "remote :// is invalid: " leave the rest of the message open.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r.value().first.as_str(), c.url);
    // Borrowed from r, which owns the protocol and outlives both casts. A kind other than "drav"
    // falls to the gRPC branch.
    auto* p = r.value().second.get();
    if (std::string(c.kind) == "drav") {
      EXPECT_NE(dynamic_cast<drav_transport::DravProtocol*>(p), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<drav_transport::GRPCProtocol*>(p), nullptr);
    }
  }
}

TEST_F(Registry, FindsByExactKeyOrAnyIdentityAndForgetsFailedConnections) {
  auto proto = std::make_shared<FakeProtocol>();
  std::string scheme = register_fake(proto);
  auto url = drav_transport::Url::parse(scheme + "://h").value();
  // Built directly instead of through connect(), so the test alone decides what is registered. The
  // three objects have equal contents and are told apart by address.
  auto make = [&] { return std::make_shared<Connection>(url, "", "", drav_transport::types::EnvironmentConfig{}, proto); };
  auto a = make(), b = make(), c = make();
  drav_transport::add_connection(url.as_str(), "alice", a);
  drav_transport::add_connection(url.as_str(), "bob", b);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "alice"), a);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "carol"), nullptr);
  // Either live entry is a correct answer here, so the test does not depend on the registry's
  // iteration order.
  auto any = drav_transport::find_connection(url.as_str(), "");
  EXPECT_TRUE(any == a || any == b);
  // A failed connection is skipped by a lookup for any identity, and leaves the registry on
  // an exact one.
  a->failed.store(true);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), ""), b);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "alice"), nullptr);
  // Clearing the flag tells removal from hiding: alice is still not found, so the exact lookup
  // above erased the entry instead of just skipping a failed connection.
  a->failed.store(false);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "alice"), nullptr);
  // The later registration under a key wins.
  drav_transport::add_connection(url.as_str(), "bob", c);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "bob"), c);
  // mark_failed takes every entry of the connection out.
  drav_transport::add_connection(url.as_str(), "dave", c);
  // c is registered under both bob and dave at this point, and one call has to remove both. The
  // connection b that c replaced under bob does not come back either.
  c->mark_failed();
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "bob"), nullptr);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "dave"), nullptr);
  // Dropping empties the registry but does not close it: an entry added afterwards is found as
  // usual.
  drav_transport::drop_connections();
  drav_transport::add_connection(url.as_str(), "eve", b);
  EXPECT_EQ(drav_transport::find_connection(url.as_str(), "eve"), b);
}

TEST_F(Registry, StorageConnectionCountIsClampedAndEachClientHasItsIndex) {
  // The requested count is held between 1 and 10: 0 opens 1 client, 3 opens 3, and 25 opens 10.
  for (auto [asked, opened] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {3, 3}, {25, 10}}) {
    SCOPED_TRACE(asked);
    auto proto = std::make_shared<FakeProtocol>();
    auto c = connect_ok(register_fake(proto) + "://h", "", Context(), asked);
    // The clients are opened in the background, so the recorded indexes are complete only once
    // this cell has settled.
    ASSERT_TRUE(rt::block_on(c->storage_ready->wait()));
    std::lock_guard lock(proto->mu);
    std::vector<std::uint64_t> indexes = proto->storage_indexes;
    // Clients may finish opening in any order. Sorted, the indexes must be exactly 0 to opened -
    // 1, so a gap or a duplicate shows up as a mismatch.
    std::sort(indexes.begin(), indexes.end());
    std::vector<std::uint64_t> expected(opened);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(indexes, expected);
    EXPECT_EQ(c->storage_connector().value()->clients().size(), opened);
  }
}

TEST_F(Registry, ServicesOpenOnTheirEndpointsAndWithoutARepositoryNeedNoRevisionOrLock) {
  auto proto = std::make_shared<FakeProtocol>();
  drav_transport::types::Endpoint endpoint;
  endpoint.storage_url = "";  // empty: the remote itself
  endpoint.revision_url = "fake://revisions.example";
  endpoint.lock_url = "fake://locks.example";
  proto->environment_config.endpoint = endpoint;
  std::string remote = register_fake(proto) + "://h";
  auto nil = connect_ok(remote, "", Context(), 2);
  // With no repository given, the revision and lock cells still settle as successful, though no
  // client was made for them. The counts below show it: 0 revision, 0 lock and 1 repository call.
  ASSERT_TRUE(rt::block_on(nil->revision_ready->wait()));
  ASSERT_TRUE(rt::block_on(nil->lock_ready->wait()));
  ASSERT_TRUE(rt::block_on(nil->repository_ready->wait()));
  ASSERT_TRUE(rt::block_on(nil->storage_ready->wait()));
  EXPECT_EQ(proto->revision_calls.load(), 0);
  EXPECT_EQ(proto->lock_calls.load(), 0);
  EXPECT_EQ(proto->repository_calls.load(), 1);
  {
    // The guard is confined to this block so that the mutex is free again before the calls below
    // make the fake record more URLs. Two storage clients were asked for, hence the remote twice.
    std::lock_guard lock(proto->mu);
    EXPECT_EQ(proto->storage_urls, (std::vector<std::string>{remote, remote}));
  }
  // A client for a repository opens on the endpoint the environment names for its service.
  auto revision = rt::block_on(nil->revision(ctx(4)));
  ASSERT_TRUE(revision);
  EXPECT_EQ(dynamic_cast<FakeRevision&>(*revision.value()).repo, ctx(4));
  // A second request for the same repository returns the same client object, and the call count
  // stays at 1.
  auto again = rt::block_on(nil->revision(ctx(4)));
  EXPECT_EQ(again.value(), revision.value());
  EXPECT_EQ(proto->revision_calls.load(), 1);
  ASSERT_TRUE(rt::block_on(nil->lock(ctx(4))));
  std::lock_guard lock(proto->mu);
  EXPECT_EQ(proto->revision_urls, std::vector<std::string>{"fake://revisions.example"});
  EXPECT_EQ(proto->lock_urls, std::vector<std::string>{"fake://locks.example"});
}

TEST_F(Registry, ARepositoryConnectionPreparesItsClientsAndSharesThemWithItsModules) {
  auto proto = std::make_shared<FakeProtocol>();
  std::string remote = register_fake(proto) + "://h";
  auto c = connect_ok(remote, "someone", ctx(1));
  EXPECT_EQ(c->identity, "someone");  // no auth URL: used as given
  auto revision = rt::block_on(c->revision(ctx(1)));
  ASSERT_TRUE(revision);
  EXPECT_EQ(proto->revision_calls.load(), 1);  // made by the connection task, not again
  // Another repository on the same remote does not open a second connection: the module gets this
  // very object.
  auto module = rt::block_on(c->connect_module(ctx(2)));
  ASSERT_TRUE(module);
  EXPECT_EQ(module.value(), c);
  // The registry key is the remote and the identity, not the repository, so asking for ctx(9) as
  // the same identity finds the connection opened for ctx(1).
  auto again = connect_ok(remote, "someone", ctx(9));
  EXPECT_EQ(again, c);
  EXPECT_TRUE(rt::block_on(c->admin(ctx(1))));
}

TEST_F(Registry, AFailedServiceFailsItsCallersAndTheConnection) {
  auto proto = std::make_shared<FakeProtocol>();
  proto->fail_revision = true;
  // Of the clients 0, 1 and 2 only the middle one is refused. One refusal is enough to fail the
  // whole storage service and, with it, the connection.
  proto->failing_storage_indexes = {1};
  std::string remote = register_fake(proto) + "://h";
  auto c = connect_ok(remote, "", ctx(1), 3);
  // The session call waits for the storage clients and hands their error on unchanged, which is
  // why the message names storage 1.
  auto session = rt::block_on(c->session(ctx(1), "s"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "storage 1 refused");
  EXPECT_TRUE(c->failed.load());
  EXPECT_EQ(drav_transport::find_connection(c->remote.as_str(), ""), nullptr);
  EXPECT_FALSE(c->storage_connector());
  auto revision = rt::block_on(c->revision(ctx(1)));
  ASSERT_FALSE(revision);
  EXPECT_NE(revision.error().get<drav_base::error::Disconnected>(), nullptr);
  // A failed creation is not remembered; admin clients are still made.
  EXPECT_TRUE(rt::block_on(c->admin(ctx(1))));
  // The next connect to the remote builds a new connection.
  auto fresh = connect_ok(remote, "", ctx(1), 3);
  // c is still held here, so the new connection cannot have been given the old one's address and
  // the comparison is meaningful.
  EXPECT_NE(fresh, c);
}

TEST_F(Registry, CancellingSettlesWhatIsOpenAndMarkingFailedLogsOnce) {
  quic_test::LogCapture logs;
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h");
  ASSERT_TRUE(rt::block_on(c->storage_ready->wait()));
  // Cancelling sets the failed flag itself, without the failure message. The later mark_failed()
  // then finds the flag set and stays silent, so the log count below is 0. A second cancel
  // succeeds as well.
  ASSERT_TRUE(rt::block_on(c->cancel_connect()));
  EXPECT_TRUE(c->failed.load());
  // Cells that had an outcome keep it.
  EXPECT_TRUE(rt::block_on(c->storage_ready->wait()));
  ASSERT_TRUE(rt::block_on(c->cancel_connect()));
  c->mark_failed();  // failed already: nothing more
  EXPECT_EQ(logs.count("failed"), 0u);

  auto other = connect_ok(register_fake(std::make_shared<FakeProtocol>()) + "://h2");
  other->mark_failed();
  // Only the call that turns the flag from false to true logs, so two calls leave one line.
  other->mark_failed();
  EXPECT_EQ(logs.count("Connection to " + other->remote.as_str() + " failed"), 1u);
}

TEST(ServiceReadiness, TheFirstOutcomeWinsAndReachesEveryWaiter) {
  auto ready = drav_transport::ServiceReady::make();
  // The cell is passed by value and so lives in the coroutine's frame. The lambda captures
  // nothing, which lets the task run on without the closure.
  auto waiter = [](std::shared_ptr<drav_transport::ServiceReady> r) -> rt::Task<std::string> {
    auto w = co_await r->wait();
    co_return w ? std::string("ok") : w.error().message();
  };
  std::vector<rt::JoinHandle<std::string>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(rt::spawn(waiter(ready)));
  // Gives the five tasks time to be suspended in wait() before the outcome arrives. Without the
  // pause some might arrive late and only repeat the case checked at the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ready->complete(drav_base::Err(ProtocolError::internal("first")));
  // Ignored, since the cell is already settled. If a later outcome could replace an earlier one,
  // waiters would disagree on whether the service opened.
  ready->complete(ProtocolResult<void>{});
  for (auto& w : waiting) EXPECT_EQ(rt::block_on(std::move(w)), "first");
  // A waiter that arrives after completion gets the stored outcome at once.
  EXPECT_EQ(rt::block_on(waiter(ready)), "first");
}

// ---- identity selection ---------------------------------------------------------------------

// The authentication service of these tests issues a repository token only to the user
// tokens it accepts.
class FakeService final : public drav_transport::auth::Authentication {
 public:
  explicit FakeService(std::shared_ptr<fake_tokens::FakeTokens> t) : tokens(std::move(t)) {}
  // The same object the fixture installs as token source, so a token issued here can be looked up
  // by the connection that receives it.
  std::shared_ptr<fake_tokens::FakeTokens> tokens;
  std::set<std::string> accepted;  // user tokens it exchanges

  // Answers for the calls these tests do not expect, so that an unexpected one surfaces as a
  // NotSupported error. The overrides just return this task and are not coroutines themselves.
  template <class T>
  static rt::Task<ProtocolResult<T>> unsupported() {
    co_return drav_base::Err(ProtocolError(drav_base::error::NotSupported{"fake"}));
  }
  rt::Task<ProtocolResult<drav_transport::auth::AuthSession>> start_auth_session(std::string, std::string,
                                                                                 std::string) override {
    return unsupported<drav_transport::auth::AuthSession>();
  }
  rt::Task<ProtocolResult<std::optional<drav_transport::types::AuthenticationToken>>> poll_auth_session(
      std::string, std::string, std::string, std::string) override {
    return unsupported<std::optional<drav_transport::types::AuthenticationToken>>();
  }
  rt::Task<ProtocolResult<drav_transport::types::AuthenticationToken>> exchange_external_token(
      std::string, std::string, std::string, std::string) override {
    return unsupported<drav_transport::types::AuthenticationToken>();
  }
  rt::Task<ProtocolResult<drav_transport::types::AuthenticationToken>> refresh_authentication(
      std::string, std::string, std::string) override {
    return unsupported<drav_transport::types::AuthenticationToken>();
  }
  rt::Task<ProtocolResult<drav_transport::types::AuthorizationToken>> exchange_for_repository(
      std::string a, std::string user_token, Context id, std::string) override {
    // Both exchanges end in the same check against accepted. The strings are taken by value, so
    // the returned task has its own copies once this plain function has returned.
    return exchange_for_custom_resource(a, user_token, drav_transport::auth::resource_name(id));
  }
  rt::Task<ProtocolResult<drav_transport::types::AuthorizationToken>> exchange_for_custom_resource(
      std::string, std::string user_token, std::string resource) override {
    // accepted starts out empty, so a test that does not fill it has each exchange refused. With
    // "user-cy" in it, cy's exchange yields "repository-user-cy-" followed by the resource name.
    if (!accepted.count(user_token)) co_return drav_base::Err(ProtocolError(drav_base::error::NotAuthorized{}));
    const std::string token = "repository-" + user_token + "-" + resource;
    // Described before it is returned, so the token source already knows the token when the
    // connection gets it. "h" is the host of the fixture's remote.
    tokens->describe(token, fake_tokens::in_an_hour(), {"h"});
    co_return drav_transport::types::AuthorizationToken{token, {}, 0};
  }
  rt::Task<ProtocolResult<std::vector<drav_transport::auth::UserInfo>>> get_user_info(
      std::string, std::string, Context, std::vector<std::string>, std::string) override {
    return unsupported<std::vector<drav_transport::auth::UserInfo>>();
  }
  rt::Task<ProtocolResult<std::optional<drav_transport::auth::UserInfo>>> get_user_id(std::string, std::string,
                                                                                      Context, std::string,
                                                                                      std::string) override {
    return unsupported<std::optional<drav_transport::auth::UserInfo>>();
  }
};

struct Identities : Registry {
  std::shared_ptr<fake_tokens::FakeTokens> tokens = std::make_shared<fake_tokens::FakeTokens>();
  // Initialised from tokens, so it must stay declared after it: members are built in declaration
  // order.
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(tokens);
  std::shared_ptr<FakeProtocol> proto = std::make_shared<FakeProtocol>();
  std::string remote;
  // The scheme is the name SetUp registers the service under, and the host is one of those the
  // user tokens are described for. All three have to change together.
  static constexpr const char* kAuthUrl = "fake-auth://auth.example";
  void SetUp() override {
    drav_transport::auth::set_token_source(tokens);
    // Teardown does not undo this. When several of these tests run in one process, add() has to
    // succeed again for the same scheme and let the new fixture's service take over.
    ASSERT_TRUE(drav_transport::auth::add("fake-auth", service));
    drav_transport::types::Endpoint e;
    e.auth_url = kAuthUrl;
    proto->environment_config.endpoint = e;
    remote = register_fake(proto) + "://h";
  }
  void TearDown() override {
    // Connections go first, while the token source they were opened with is still installed.
    Registry::TearDown();
    drav_transport::auth::set_token_source(nullptr);
  }
  // Signs the identities in, each with a user token of its own good for an hour.
  void sign_in(std::initializer_list<const char*> identities) {
    for (const char* id : identities) {
      const std::string token = std::string("user-") + id;
      // Two separate steps: put() files the token under the auth URL and identity, describe()
      // gives it an expiry and hosts. A test can therefore change the second alone, for instance
      // to let a stored token expire.
      tokens->put(kAuthUrl, id, token);
      tokens->describe(token, fake_tokens::in_an_hour(), {"auth.example", "h"});
    }
  }
};

TEST_F(Identities, TheFirstRecordedIdentityTheExchangeAcceptsIsChosen) {
  sign_in({"ann", "ben", "cy"});
  service->accepted = {"user-cy"};
  // No identity is asked for, so the recorded ones are tried. The exchange refuses user-ann and
  // user-ben and takes user-cy, and the connection is then registered under cy, not under the
  // blank name it was requested with.
  auto c = connect_ok(remote, "", ctx(1));
  EXPECT_EQ(c->identity, "cy");
  EXPECT_EQ(drav_transport::find_connection(c->remote.as_str(), "cy"), c);
  EXPECT_EQ(c->auth_url, kAuthUrl);
}

TEST_F(Identities, WithoutARepositoryAUserTokenIsEnough) {
  sign_in({"ann", "ben"});
  // Replaces ann's description with an expired one, so ann is passed over. Nothing is in accepted,
  // yet ben is chosen: without a repository no exchange is needed.
  tokens->describe("user-ann", fake_tokens::an_hour_ago(), {"auth.example", "h"});
  auto c = connect_ok(remote, "", Context());
  EXPECT_EQ(c->identity, "ben");
}

TEST_F(Identities, NobodyRecordedIsNotAuthenticatedAndNobodyAcceptedIsNotAuthorized) {
  // No token is recorded yet, so there is nobody to try. After ann signs in there is a candidate,
  // but accepted is empty and the error changes from NotAuthenticated to NotAuthorized.
  auto none = rt::block_on(drav_transport::connect(remote, "", ctx(1), 1));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().get<drav_base::error::NotAuthenticated>(), nullptr) << none.error().message();
  sign_in({"ann"});
  auto refused = rt::block_on(drav_transport::connect(remote, "", ctx(1), 1));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<drav_base::error::NotAuthorized>(), nullptr) << refused.error().message();
  // The refused attempts left nothing behind that a later lookup for any identity could return.
  EXPECT_EQ(drav_transport::find_connection(drav_transport::parse(remote).value().first.as_str(), ""), nullptr);
}

TEST_F(Identities, AGivenIdentityNeedsAStoredTokenAndAnExchangeFailureReachesEveryService) {
  // A missing user token fails connect() itself. A refused exchange, as below, comes to light only
  // after connect() has succeeded, and is reported through the cells.
  auto missing = rt::block_on(drav_transport::connect(remote, "zed", ctx(1), 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "loading user token: No token stored");
  sign_in({"zed"});  // stored, but the exchange refuses it
  auto c = connect_ok(remote, "zed", ctx(1));
  // The four services depend on the same exchange, so each cell must carry its error, with the
  // context on the last trace entry.
  for (auto* r : {&c->storage_ready, &c->revision_ready, &c->lock_ready, &c->repository_ready}) {
    auto w = rt::block_on((*r)->wait());
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().get<drav_base::error::NotAuthorized>(), nullptr);
    const auto& locations = w.error().trace().locations();
    ASSERT_FALSE(locations.empty());
    ASSERT_TRUE(locations.back().context);
    EXPECT_EQ(*locations.back().context, "authorization failure");
  }
}

// ---- sessions -------------------------------------------------------------------------------

std::shared_ptr<FakeStorage> storage_of(FakeProtocol& p, std::uint64_t index) {
  // Matches on the client's own index, because the position in the vector depends on which client
  // opened first. Yields nullptr if no such client has been opened, so callers that dereference
  // the result must first know that storage is ready.
  std::lock_guard lock(p.mu);
  for (auto& s : p.storages)
    if (s->index == index) return s;
  return nullptr;
}

void wait_for_stops(FakeProtocol& p, std::size_t n) {
  // Polls because stops are sent in the background. It gives up after 500 rounds of 2 ms, about a
  // second, without reporting anything, so callers compare total_stops() afterwards. That
  // comparison also catches surplus stops, which end this loop early. Only indexes 0 to 2 are
  // looked at, so a test using these helpers must not open more than three storage clients.
  for (int i = 0; i < 500; ++i) {
    std::size_t total = 0;
    for (std::uint64_t k = 0; k < 3; ++k)
      if (auto s = storage_of(p, k)) total += s->stops().size();
    if (total >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t total_stops(FakeProtocol& p) {
  // Counts stops since the clients were opened, not since the last check, so expected values add
  // up over a test.
  std::size_t total = 0;
  for (std::uint64_t k = 0; k < 3; ++k)
    if (auto s = storage_of(p, k)) total += s->stops().size();
  return total;
}

TEST_F(Registry, APoolHoldsOneSessionPerStorageClientHandedOutInTurn) {
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h", "", Context(), 3);
  std::vector<std::shared_ptr<StorageSession>> got;
  // Three clients give three sessions, and the fourth call wraps round to the first.
  for (int i = 0; i < 4; ++i) got.push_back(rt::block_on(c->session(ctx(1), "n")).value());
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.insert(got[i]->session_id());
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(got[3], got[0]);
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(storage_of(*proto, k)->starts().size(), 1u);
  EXPECT_TRUE(c->storage_connector().value()->is_partition_authorized(ctx(1)));

  // Released: the sessions nobody holds stop at once; the next call starts new ones.
  got.clear();
  c->release_session(ctx(1), "n");
  wait_for_stops(*proto, 3);
  EXPECT_EQ(total_stops(*proto), 3u);
  auto next = rt::block_on(c->session(ctx(1), "n"));
  ASSERT_TRUE(next);
  // Starts are cumulative: one per client for the first pool and one for its replacement.
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(storage_of(*proto, k)->starts().size(), 2u);
  // Stopped once each, and never again.
  EXPECT_EQ(total_stops(*proto), 3u);
  c->release_session(ctx(5), "none");  // no pool: nothing happens
  next = rt::block_on(c->session(ctx(2), "other"));
  c->invalidate_all_sessions();
  // This was the last outside reference to a session of the "other" pool. While it is held, that
  // session is not stopped.
  next.value().reset();
  // Nine stops are three pools of three: the first "n" pool, the "n" pool opened after the
  // release, and "other" for ctx(2).
  wait_for_stops(*proto, 9);
  EXPECT_EQ(total_stops(*proto), 9u);
}

TEST_F(Registry, OneFailedStartFailsTheCallWithoutStoppingTheOthers) {
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h", "", Context(), 3);
  ASSERT_TRUE(rt::block_on(c->storage_ready->wait()));
  // Set only after storage is ready, since the client with index 1 does not exist before that.
  storage_of(*proto, 1)->fail_start = true;
  auto failed = rt::block_on(c->session(ctx(1), "n"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get<drav_base::error::NotAuthorized>(), nullptr);
  EXPECT_FALSE(c->storage_connector().value()->is_partition_authorized(ctx(1)));
  // A stop sent by mistake would arrive late, so the test waits a little before asserting that
  // there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(total_stops(*proto), 0u);
  storage_of(*proto, 1)->fail_start = false;
  ASSERT_TRUE(rt::block_on(c->session(ctx(1), "n")));
  // Client 0 started a session in the failed attempt and another in the successful one. The failed
  // attempt left no pool to reuse.
  EXPECT_EQ(storage_of(*proto, 0)->starts().size(), 2u);
  c->invalidate_all_sessions();
}

TEST_F(Registry, ConcurrentFirstCallsShareTheWinningPool) {
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h", "", Context(), 3);
  // With storage ready beforehand, the four calls compete over creating the pool rather than queue
  // for the connection.
  ASSERT_TRUE(rt::block_on(c->storage_ready->wait()));
  auto open = [](std::shared_ptr<Connection> conn) -> rt::Task<std::shared_ptr<StorageSession>> {
    auto s = co_await conn->session(ctx(1), "n");
    co_return s ? s.value() : nullptr;
  };
  std::vector<rt::JoinHandle<std::shared_ptr<StorageSession>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(rt::spawn(open(c)));
  std::vector<std::shared_ptr<StorageSession>> sessions;
  for (auto& h : calls) sessions.push_back(rt::block_on(std::move(h)));
  std::size_t started = 0;
  // Counted after all four calls have returned, so no start is still to come. One pool of three
  // survives and the rest are stopped: if two calls each opened a pool, 6 starts leave 3 stops,
  // and if only one did, 3 starts leave 0.
  for (std::uint64_t k = 0; k < 3; ++k) started += storage_of(*proto, k)->starts().size();
  // Every losing call's sessions are stopped; the winners are all live.
  wait_for_stops(*proto, started - 3);
  EXPECT_EQ(total_stops(*proto), started - 3);
  std::set<std::uint32_t> live;
  for (auto& s : sessions) {
    ASSERT_TRUE(s);
    live.insert(s->session_id());
  }
  // A stopped id among the live ones would mean that some caller was handed a session from a
  // losing pool.
  for (std::uint64_t k = 0; k < 3; ++k)
    for (auto id : storage_of(*proto, k)->stops()) EXPECT_EQ(live.count(id), 0u);
  c->invalidate_all_sessions();
}

TEST_F(Registry, EnsurePartitionAuthorizedOpensAndReleasesAPoolOnce) {
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h", "", Context(), 2);
  ASSERT_TRUE(rt::block_on(c->ensure_partition_authorized(ctx(3), "auth")));
  EXPECT_TRUE(c->storage_connector().value()->is_partition_authorized(ctx(3)));
  // The partition stays authorized after its pool is released, so this call opens nothing: client
  // 0 keeps its single start, and the two stops are those of the first pool.
  ASSERT_TRUE(rt::block_on(c->ensure_partition_authorized(ctx(3), "auth")));
  EXPECT_EQ(storage_of(*proto, 0)->starts().size(), 1u);
  wait_for_stops(*proto, 2);
  EXPECT_EQ(total_stops(*proto), 2u);
}

// An operation that lost the connection leaves its session's streams ended: the session is let
// go, so that the same pending session and the next one opened for its key (the next call of a
// program that names itself the same on every call) start a new session.
TEST_F(Registry, AnOperationThatLostTheConnectionLetsItsSessionGo) {
  using Op = std::function<rt::Task<bool>(std::shared_ptr<StorageSession>)>;
  // Each entry reduces its result to success or failure, so one loop can drive operations with
  // different signatures. The session is a by-value parameter, which keeps it alive in the
  // coroutine's frame.
  const std::pair<const char*, Op> ops[] = {
      {"get", [](auto s) -> rt::Task<bool> { co_return static_cast<bool>(co_await s->get(Address())); }},
      {"get_priority", [](auto s) -> rt::Task<bool> { co_return static_cast<bool>(co_await s->get_priority(Address())); }},
      {"get_metadata", [](auto s) -> rt::Task<bool> { co_return static_cast<bool>(co_await s->get_metadata(Address())); }},
      {"put", [](auto s) -> rt::Task<bool> { co_return static_cast<bool>(co_await s->put(Address(), Fragment(), Bytes())); }},
      {"copy", [](auto s) -> rt::Task<bool> { co_return static_cast<bool>(co_await s->copy(ctx(2), Address(), ctx(3))); }},
  };
  auto proto = std::make_shared<FakeProtocol>();
  auto c = connect_ok(register_fake(proto) + "://h", "", Context(), 1);
  ASSERT_TRUE(rt::block_on(c->storage_ready->wait()));
  // Each call makes a new pending object, but all of them open the key ctx(1) and "player", like
  // separate calls of one program.
  auto pending = [c] {
    return StorageSession::pending([c]() -> rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> {
      return c->session(ctx(1), "player");
    });
  };
  // Zero stands for a session that could not be opened, which is why the first id is checked
  // against it before it is compared.
  auto id_of = [](std::shared_ptr<StorageSession> s) -> rt::Task<std::uint32_t> {
    auto e = co_await s->ensure();
    co_return e ? e.value().second : 0;
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto first = pending();
    const std::uint32_t lost_id = rt::block_on(id_of(first));
    ASSERT_NE(lost_id, 0u);
    // The loss lasts for this one operation. The client works again before the ids are read, so a
    // repeated id could only come from a session that was kept.
    storage_of(*proto, 0)->lost = true;
    EXPECT_FALSE(rt::block_on(op(first)));
    storage_of(*proto, 0)->lost = false;
    const std::uint32_t again = rt::block_on(id_of(first));
    const std::uint32_t next_call = rt::block_on(id_of(pending()));
    EXPECT_NE(again, lost_id);
    EXPECT_NE(next_call, lost_id);
    // The connection has a single storage client and so a pool of one session. The old pending
    // object and the new one must therefore meet in the same replacement.
    EXPECT_EQ(again, next_call);
  }
  c->invalidate_all_sessions();
}

TEST(PendingSession, RunsItsFactoryOnceAndKeepsTheOutcomeUntilInvalidated) {
  std::atomic<int> runs{0};
  std::atomic<bool> fail{true};
  auto pending = StorageSession::pending([&]() -> rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> {
    // The inner coroutine receives pointers as parameters instead of capturing, so its frame does
    // not depend on the lambda that created it.
    return [](std::atomic<int>* r, std::atomic<bool>* f) -> rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> {
      ++*r;
      // Keeps the first run unfinished long enough for the second caller to join it instead of
      // arriving after it.
      co_await rt::sleep_for(std::chrono::milliseconds(20));
      if (f->load()) co_return drav_base::Err(ProtocolError(drav_base::error::SlowDown{}));
      // A factory must deliver an opened session. Handing back another pending one is turned into
      // the "nested pending session" error.
      co_return StorageSession::pending({});
    }(&runs, &fail);
  });
  auto ensure = [](std::shared_ptr<StorageSession> s) -> rt::Task<std::string> {
    auto e = co_await s->ensure();
    co_return e ? std::string("ok") : e.error().message();
  };
  auto a = rt::spawn(ensure(pending));
  auto b = rt::spawn(ensure(pending));
  EXPECT_EQ(rt::block_on(std::move(a)), "Store overloaded, slow down");
  EXPECT_EQ(rt::block_on(std::move(b)), "Store overloaded, slow down");
  EXPECT_EQ(rt::block_on(ensure(pending)), "Store overloaded, slow down");
  EXPECT_EQ(runs.load(), 1);
  // A failure is remembered like a success, so changing fail alone would have no effect. Only
  // after this does ensure() run the factory again.
  rt::block_on(pending->invalidate());
  fail = false;
  EXPECT_EQ(rt::block_on(ensure(pending)), "nested pending session");
  EXPECT_EQ(rt::block_on(ensure(pending)), "nested pending session");
  // One run for the failure and one after invalidation. The nested-session error was stored too,
  // so the last ensure() did not add a third.
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
