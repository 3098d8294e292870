// The authorization exchange against the authentication API of a gRPC remote on loopback
// with TLS: the scheme registry, the API client's calls and failures, the token exchange with
// its cache and stored tokens, the choice among stored identities, and the tokens the service
// clients then carry (renewed once when expired, never sent where their claims do not allow).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "drav_base/runtime/runtime.h"
#include "drav_test/program_wide.h"
#include "drav_test/temp_dir.h"
#include "drav_transport/auth/authentication.h"
#include "drav_transport/auth/exchange.h"
#include "drav_transport/auth/vorn_auth.h"
#include "drav_transport/grpc/builders.h"
#include "drav_transport/grpc/channel.h"
#include "drav_transport/grpc/clients.h"
#include "fake_tokens.h"
#include "grpc_remote.h"
#include "test_ca.h"

// The gRPC library's resolver and TLS threads keep per-thread OpenSSL error state and c-ares
// buffers that live until the process ends.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // Each line is one pattern for LeakSanitizer, which ignores a leak when a frame of its
  // allocation stack matches by function, source file or module. Leaks whose stacks touch neither
  // library are still reported.
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

namespace rt = drav_base::runtime;
namespace auth = drav_transport::auth;
namespace g = drav_transport::grpc;
using drav_base::Context;
using fake_tokens::an_hour_ago;
using fake_tokens::in_an_hour;

// Makes a repository id by repeating one byte: ctx(11) is sixteen 0x0b bytes. The exchange tests
// use different numbers, so that a token cached for one test's repository does not answer
// another's request.
Context ctx(std::uint8_t b) {
  std::array<std::uint8_t, 16> a;
  a.fill(b);
  return Context(a);
}

// The bare method name under which the remote counts, delays and fails exchange requests.
constexpr const char* kExchangeMethod = "ExchangeUserTokenForMultiresourceToken";

// The environment shared by the whole test program: a certificate authority, a remote that serves
// a certificate issued by it, and a fake token store. Members are initialised in declaration
// order, and that order matters: the authority is created inside the temporary directory, and the
// leaf is issued by the authority.
struct World {
  drav_test::TempDir dir{"auth-exchange"};
  quic_peer::TestCa ca{dir.path() / "ca"};
  quic_peer::IssuedCertificate leaf = ca.issue("server");
  std::shared_ptr<fake_tokens::FakeTokens> tokens = std::make_shared<fake_tokens::FakeTokens>();
  std::unique_ptr<grpc_peer::GrpcRemote> remote;
  World() {
    // gRPC takes its default trust roots from this file, so the clients accept the remote's
    // certificate. It is set before the remote or a client exists, and the 1 replaces a value
    // inherited from the environment.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca.certificate().c_str(), 1);
    grpc_peer::GrpcRemote::Options options;
    options.certificate = leaf.certificate;
    options.key = leaf.key;
    options.store_dir = dir.path() / "store";
    remote = std::make_unique<grpc_peer::GrpcRemote>(options);
    // From here the exchange code reads and stores tokens through the fake, which the tests fill
    // and inspect directly.
    auth::set_token_source(tokens);
    g::tuning().connect_timeout = std::chrono::milliseconds(5000);
  }
};
World& world() {
  // Never destroyed: the in-process remote cannot be stopped once the libraries go at exit.
  static World* w = [] {
    auto* made = new World();
    // The World is never deleted, so its TempDir destructor does not run; the directory is removed
    // by this exit hook instead.
    drav_test::remove_at_exit(made->dir.path());
    return made;
  }();
  return *w;
}

// Fixture over the shared World. SetUp resets the call log, the remote's scripted behaviour and
// the store-failure switch, but not the signed-in identities or the tokens already cached. A new
// test should therefore pick an identity and a repository number of its own, or its exchange
// counts may be off.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    remote().clear_calls();
    remote().fail_next(kExchangeMethod, {});
    // Without a fixed token the remote answers "token-for-" followed by the resource asked for,
    // which lets a test see which repository a token belongs to.
    remote().set_exchange_token(std::nullopt);
    remote().delay(kExchangeMethod, std::chrono::milliseconds(0));
    tokens().fail_stores = false;
  }
  grpc_peer::GrpcRemote& remote() { return *world().remote; }
  fake_tokens::FakeTokens& tokens() { return *world().tokens; }
  std::string port() { return std::to_string(remote().port()); }
  // The certificate names localhost.
  std::string auth_url() { return "https://localhost:" + port(); }
  std::string service_url() { return "grpcs://localhost:" + port(); }
  // Exchange requests that reached the remote since the last clear_calls. This is how the tests
  // tell a token served locally from one newly requested.
  std::size_t exchanges() { return remote().count(kExchangeMethod); }
  // Signs `identity` in at the remote's auth endpoint with a user token good for an hour.
  std::string sign_in(const std::string& identity, std::uint64_t expires = in_an_hour()) {
    const std::string token = "user-" + identity;
    // The domains given to the store and those in the token's claims are set separately. They
    // agree here, but StoredTokenOfAnEarlierProcess depends on being able to make them differ.
    tokens().put(auth_url(), identity, token, {"localhost"});
    tokens().describe(token, expires, {"localhost"});
    return token;
  }
  std::string header(const std::string& method, const std::string& key) {
    std::string out = "<no call>";
    for (const auto& c : remote().calls())
      if (c.method.ends_with("/" + method)) {
        auto it = c.metadata.find(key);
        out = it == c.metadata.end() ? "<none>" : it->second;
      }
    return out;
  }
  // Reduces the debug text to the error's variant name: "NotAuthorized(...)" becomes
  // "NotAuthorized". Text without a parenthesis is returned whole, since substr accepts npos as
  // its length.
  static std::string kind(const auth::ExchangeError& e) {
    const std::string d = e.debug();
    return d.substr(0, d.find('('));
  }
};

// ---- the scheme registry ----------------------------------------------------------------

TEST_F(Exchange, SchemeRegistry) {
  auto https = auth::find("https://auth.example.com/x");
  auto vorn = auth::find("vorn-auth://auth.example.com");
  ASSERT_TRUE(https);
  ASSERT_TRUE(vorn);
  // Both schemes resolve to one and the same object, not to two equal ones.
  EXPECT_EQ(https.value().get(), vorn.value().get());

  struct Case {
    std::string url, message;
  };
  for (const auto& c : {Case{"HTTPS://auth.example.com", "no authentication implementation registered for scheme 'HTTPS'"},
                        Case{"auth.example.com", "invalid auth URL (missing scheme): 'auth.example.com'"},
                        Case{"https:/auth.example.com", "invalid auth URL (missing scheme): 'https:/auth.example.com'"},
                        Case{"://auth.example.com", "no authentication implementation registered for scheme ''"},
                        Case{"ftp://a://b", "no authentication implementation registered for scheme 'ftp'"}}) {
    auto r = auth::find(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().is_internal());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    // Unknown-scheme messages go on to list the registered schemes in quotes, which is why only
    // the start of the message is compared above.
    if (c.message.starts_with("no authentication")) {
      EXPECT_NE(r.error().message().find("\"https\""), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("\"vorn-auth\""), std::string::npos) << r.error().message();
    }
  }

  // A later registration serves later lookups; a handle taken earlier stays usable.
  auto first = std::make_shared<auth::VornAuthentication>();
  auto second = std::make_shared<auth::VornAuthentication>();
  ASSERT_TRUE(auth::add("test-scheme", first));
  EXPECT_EQ(auth::find("test-scheme://x").value().get(), first.get());
  ASSERT_TRUE(auth::add("test-scheme", second));
  EXPECT_EQ(auth::find("test-scheme://x").value().get(), second.get());
}

// ---- the authentication API client --------------------------------------------------------

TEST_F(Exchange, EndpointOfAnAuthUrl) {
  struct Case {
    const char* url;
    const char* endpoint;
  };
  // Whatever the scheme, even http, the endpoint uses https. Everything after the first "://" is
  // kept, including port, path, query and a second "://"; a URL without the separator is taken
  // whole as the host.
  for (const auto& c : {Case{"vorn-auth://auth.example.com/base", "https://auth.example.com/base"},
                        Case{"https://auth.example.com", "https://auth.example.com"},
                        Case{"http://auth.example.com:8080/p?q", "https://auth.example.com:8080/p?q"},
                        Case{"HTTPS://auth.example.com", "https://auth.example.com"},
                        Case{"auth.example.com", "https://auth.example.com"},
                        Case{"a://b://c", "https://b://c"}})
    EXPECT_EQ(auth::grpc_endpoint(c.url), c.endpoint) << c.url;
}

TEST_F(Exchange, ApiCalls) {
  // Calls the API client directly, with neither the token cache nor the store in between.
  auth::VornAuthentication api;
  auto session = rt::block_on(api.start_auth_session(auth_url(), "state-1", "client"));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session.value().session_code, "code-state-1");
  // Nobody is signed in at this stage, so the header is absent altogether rather than empty.
  EXPECT_EQ(header("StartAuthSession", "authorization"), "<none>");

  auto pending = rt::block_on(api.poll_auth_session(auth_url(), "state-1", "", "client"));
  // Two levels of result: the outer one says that the call worked, the inner optional whether the
  // user has finished signing in. Still pending is a success without a value.
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending.value());
  auto done = rt::block_on(api.poll_auth_session(auth_url(), "state-1", "code-state-1", "client"));
  ASSERT_TRUE(done && done.value());
  EXPECT_EQ(done.value()->token, "user-token");
  EXPECT_EQ(done.value()->user_name, "User One");
  EXPECT_EQ(done.value()->expires_at, 123u);

  auto external = rt::block_on(api.exchange_external_token(auth_url(), "ext", "kind", ""));
  ASSERT_TRUE(external);
  EXPECT_EQ(external.value().token, "user-for-ext");
  // A reply that arrives without error but holds an empty token is reported as a failure, so
  // callers do not receive an empty string as a token.
  auto empty = rt::block_on(api.exchange_external_token(auth_url(), "", "kind", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty user token in exchange response");

  // The all-zero repository is asked for by its resource name; a negative expiry reads as 0.
  auto repo = rt::block_on(api.exchange_for_repository(auth_url(), "u", Context(), "ignored"));
  ASSERT_TRUE(repo);
  // The 32 zeros are the 16 zero bytes of the default Context in hexadecimal.
  EXPECT_EQ(repo.value().token, "token-for-zorq-" + std::string(32, '0'));
  EXPECT_EQ(repo.value().expires_at, 0u);
  EXPECT_EQ(remote().exchange_resources().back(), "zorq-" + std::string(32, '0'));
  EXPECT_EQ(header(kExchangeMethod, "authorization"), "Bearer u");
  // An empty string differs from nullopt here: the remote answers successfully with an empty token
  // instead of making one up.
  remote().set_exchange_token("");
  auto tokenless = rt::block_on(api.exchange_for_custom_resource(auth_url(), "u", "r"));
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().message(), "empty token in exchange response");

  auto infos = rt::block_on(api.get_user_info(auth_url(), "u", ctx(0xab), {"a", "b"}, ""));
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos.value().size(), 2u);
  // Index 1 is "b": the answers keep the order of the ids asked for.
  EXPECT_EQ(infos.value()[1].display_name, "Name of b");
  EXPECT_TRUE(rt::block_on(api.get_user_info(auth_url(), "u", ctx(0xab), {}, "")).value().empty());

  auto nobody = rt::block_on(api.get_user_id(auth_url(), "", ctx(1), "nobody", ""));
  ASSERT_TRUE(nobody);
  // An unknown user is a success without a value, not an error.
  EXPECT_FALSE(nobody.value());
  // With an empty token the header is still sent, holding just the "Bearer " prefix, unlike
  // StartAuthSession, which sends none.
  EXPECT_EQ(header("GetUserId", "authorization"), "Bearer ");
  EXPECT_EQ(rt::block_on(api.get_user_id(auth_url(), "u", ctx(1), "ann", "")).value()->user_id, "id-of-ann");

  auto refresh = rt::block_on(api.refresh_authentication(auth_url(), "r", ""));
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().message(), "Operation not supported: refresh_authentication");
}

TEST_F(Exchange, ApiFailures) {
  auth::VornAuthentication api;
  // A forbidden byte in the token fails before anything is sent.
  const std::size_t before = remote().count("GetUserId");
  auto bad = rt::block_on(api.get_user_id(auth_url(), "a\nb", ctx(1), "x", ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid metadata value: failed to parse metadata value");
  // Compares a difference, not zero, so the check does not depend on earlier calls to the method.
  EXPECT_EQ(remote().count("GetUserId"), before);

  using grpc::Status;
  using grpc::StatusCode;
  struct Case {
    StatusCode code;
    const char* kind;
  };
  // Only the first three codes have a kind of their own. UNAUTHENTICATED falls under Internal with
  // the rest, although its name suggests a sign-in error.
  for (const auto& c : {Case{StatusCode::PERMISSION_DENIED, "NotAuthorized"}, Case{StatusCode::UNAVAILABLE, "Disconnected"},
                        Case{StatusCode::NOT_FOUND, "NotFound"}, Case{StatusCode::UNAUTHENTICATED, "Internal"},
                        Case{StatusCode::DEADLINE_EXCEEDED, "Internal"}}) {
    remote().fail_next("GetUserId", {Status(c.code, "refused")});
    auto r = rt::block_on(api.get_user_id(auth_url(), "u", ctx(1), "x", ""));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().debug().starts_with(c.kind)) << r.error().debug();
  }

  auto unreachable = rt::block_on(api.start_auth_session("https://127.0.0.1:1", "s", ""));
  ASSERT_FALSE(unreachable);
  // Only the prefix is compared, because the rest of the message comes from the failed connection.
  EXPECT_TRUE(unreachable.error().message().starts_with("failed to connect to auth endpoint: "))
      << unreachable.error().message();
}

// ---- the token exchange -------------------------------------------------------------------

TEST_F(Exchange, ArgumentsAndSignIn) {
  // The four calls trace the order of the checks. Without an auth URL the environment counts as
  // having no authentication; then a missing or unknown identity gives NotAuthenticated; the
  // scheme is looked up only after that, so "ldap" does not show in the last error.
  auto neither = rt::block_on(auth::exchange("localhost", "", "", ctx(10)));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "Environment does not use authentication");
  auto anonymous = rt::block_on(auth::exchange("localhost", auth_url(), "", ctx(10)));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(kind(anonymous.error()), "NotAuthenticated");
  auto stranger = rt::block_on(auth::exchange("localhost", auth_url(), "stranger", ctx(10)));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(kind(stranger.error()), "NotAuthenticated");
  // The failures so far were all decided locally.
  EXPECT_EQ(exchanges(), 0u);
  auto unknown = rt::block_on(auth::exchange("localhost", "ldap://x", "stranger", ctx(10)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(kind(unknown.error()), "NotAuthenticated");  // the user token is read first
}

TEST_F(Exchange, CachedStoredAndExchangedAgainOnceExpired) {
  const std::string user = sign_in("ann");
  const std::string resource = "zorq-" + ctx(11).to_string();
  remote().set_exchange_token("authz-1");
  // A new token is accepted only if its claims can be decoded and name the remote domain, so the
  // fake has to know them before the exchange runs.
  tokens().describe("authz-1", in_an_hour(), {"localhost"});
  auto first = rt::block_on(auth::exchange("localhost", auth_url(), "ann", ctx(11)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first.value(), "authz-1");
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(header(kExchangeMethod, "authorization"), "Bearer " + user);
  EXPECT_EQ(remote().exchange_resources().back(), resource);
  // Kept in the store under the auth URL and the repository.
  auto kept = tokens().entry(auth_url() + "/" + ctx(11).to_string(), "ann");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "authz-1");

  EXPECT_EQ(rt::block_on(auth::exchange("localhost", auth_url(), "ann", ctx(11))).value(), "authz-1");
  EXPECT_EQ(exchanges(), 1u);

  // Expired: exchanged again, once, and the new token is then served from the cache.
  tokens().describe("authz-1", an_hour_ago(), {"localhost"});
  // The cache and the store both hold the string "authz-1", so describing that token as expired
  // rules out both copies and leaves a new exchange as the only source.
  remote().set_exchange_token("authz-2");
  tokens().describe("authz-2", in_an_hour(), {"localhost"});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rt::block_on(auth::exchange("localhost", auth_url(), "ann", ctx(11))).value(), "authz-2");
  // One request from the start of the test and one for the renewal; the other two passes of the
  // loop add none.
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_EQ(tokens().entry(auth_url() + "/" + ctx(11).to_string(), "ann")->token, "authz-2");

  // A key differing only in the remote domain (or a trailing "/") is an entry of its own.
  EXPECT_EQ(rt::block_on(auth::exchange("a.localhost", auth_url(), "ann", ctx(11))).value(), "authz-2");
  EXPECT_EQ(exchanges(), 2u);  // the stored token admits the domain: no request
  EXPECT_TRUE(rt::block_on(auth::exchange("localhost", auth_url() + "/", "ann", ctx(11))));

  // Expiry is the exact millisecond, with no margin.
  EXPECT_TRUE(auth::is_expired(0));
  EXPECT_TRUE(auth::is_expired(an_hour_ago()));
  EXPECT_FALSE(auth::is_expired(in_an_hour()));
}

TEST_F(Exchange, StoredTokenOfAnEarlierProcess) {
  sign_in("ben");
  // Nothing has been exchanged for repository 12 in this process, so the cache has no entry and
  // the lookup has to go on to the store. The key has the same form as the one the exchange
  // writes: auth URL, "/", repository id.
  tokens().put(auth_url() + "/" + ctx(12).to_string(), "ben", "stored-12", {"localhost"});
  tokens().describe("stored-12", in_an_hour(), {"elsewhere.example"});  // no usage check on a stored token
  EXPECT_EQ(rt::block_on(auth::exchange("localhost", auth_url(), "ben", ctx(12))).value(), "stored-12");
  EXPECT_EQ(exchanges(), 0u);
  // Stored for other domains only: not found, so exchanged.
  tokens().put(auth_url() + "/" + ctx(13).to_string(), "ben", "stored-13", {"elsewhere.example"});
  tokens().describe("stored-13", in_an_hour(), {"elsewhere.example"});
  remote().set_exchange_token(std::nullopt);
  // The remote puts the repository id into the token, so claims are given for the prefix instead
  // of one exact string.
  tokens().describe_prefix("token-for-", in_an_hour(), {"localhost"});
  EXPECT_EQ(rt::block_on(auth::exchange("localhost", auth_url(), "ben", ctx(13))).value(),
            "token-for-zorq-" + ctx(13).to_string());
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(Exchange, Failures) {
  sign_in("cy");
  using grpc::Status;
  using grpc::StatusCode;
  struct Case {
    const char* name;
    // A set status makes the service refuse one request; otherwise the service returns the token
    // below. Empty roots leave the token undescribed, so that decoding it fails.
    std::optional<Status> status;
    std::optional<std::string> token;
    std::vector<std::string> roots;
    const char* kind;
    const char* message;
  };
  // "calhost" is a plain suffix of "localhost", so a check by suffix alone would admit it. A match
  // has to fall on a label boundary, as it does for "a.localhost" under "localhost" in the caching
  // test.
  const std::vector<Case> cases = {
      {"refused", Status(StatusCode::PERMISSION_DENIED, "no"), "t", {"localhost"}, "NotAuthorized",
       "Not authorized to access repository"},
      {"unauthenticated at the service", Status(StatusCode::UNAUTHENTICATED, "who"), "t", {"localhost"}, "Internal",
       "Failed to exchange token: Unauthenticated: who"},
      {"empty token", std::nullopt, "", {"localhost"}, "Internal", "empty token in exchange response"},
      {"not a token", std::nullopt, "garbage", {}, "Internal", "Could not decode token: InvalidToken"},
      {"meant for another host", std::nullopt, "foreign", {"example.org"}, "Internal",
       "The token is not suitable for what you intend to do: JWT 'aud' does not specify remote domain 'localhost'"},
      {"meant for a look-alike host", std::nullopt, "lookalike", {"calhost"}, "Internal",
       "The token is not suitable for what you intend to do: JWT 'aud' does not specify remote domain 'localhost'"},
  };
  // Every case gets its own repository, 20 to 25 for the six of them, so that one case's outcome
  // cannot be answered from another's cache entry.
  std::uint8_t repo = 20;
  for (const auto& c : cases) {
    remote().clear_calls();
    if (c.status) remote().fail_next(kExchangeMethod, {*c.status});
    remote().set_exchange_token(c.token);
    if (c.token && !c.roots.empty()) tokens().describe(*c.token, in_an_hour(), c.roots);
    // Taken before the first call and compared before the second. The order matters: a queued
    // status refuses only one request, so in those cases the second call receives the usable token
    // "t" and may store it.
    const int stores = tokens().stores;
    auto r = rt::block_on(auth::exchange("localhost", auth_url(), "cy", ctx(repo)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kind(r.error()), c.kind) << c.name;
    EXPECT_TRUE(r.error().message().ends_with(c.message)) << c.name << ": " << r.error().message();
    // Nothing is cached or kept: the next call asks again.
    EXPECT_EQ(tokens().stores, stores) << c.name;
    (void)rt::block_on(auth::exchange("localhost", auth_url(), "cy", ctx(repo)));
    // Two calls have to mean two requests. The second call's result is dropped above because only
    // this count matters.
    EXPECT_EQ(exchanges(), 2u) << c.name;
    ++repo;
  }
}

TEST_F(Exchange, StoreFailureStillServesFromTheCache) {
  sign_in("dee");
  // Makes writes to the store fail while the exchange itself works. SetUp switches it off again
  // for the next test.
  tokens().fail_stores = true;
  tokens().describe_prefix("token-for-", in_an_hour(), {"localhost"});
  ASSERT_TRUE(rt::block_on(auth::exchange("localhost", auth_url(), "dee", ctx(30))));
  ASSERT_TRUE(rt::block_on(auth::exchange("localhost", auth_url(), "dee", ctx(30))));
  // With nothing in the store, as the next check confirms, the second call can only have been
  // answered from the cache.
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_FALSE(tokens().entry(auth_url() + "/" + ctx(30).to_string(), "dee"));
}

TEST_F(Exchange, ConcurrentCallsForOneKeyMakeOneRequest) {
  sign_in("eve");
  tokens().describe_prefix("token-for-", in_an_hour(), {"localhost"});
  // The delay keeps the first request in flight while the other calls arrive. Without it they
  // might start after it had finished and be served from the cache, and a count of one would then
  // prove nothing about sharing a pending request.
  remote().delay(kExchangeMethod, std::chrono::milliseconds(200));
  std::vector<rt::JoinHandle<auth::ExchangeResult<std::string>>> calls;
  // All four are spawned before the first is waited for; blocking inside this loop would run them
  // one after another.
  for (int i = 0; i < 4; ++i) calls.push_back(rt::spawn(auth::exchange("localhost", auth_url(), "eve", ctx(31))));
  for (auto& c : calls) {
    auto r = rt::block_on(std::move(c));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "token-for-zorq-" + ctx(31).to_string());
  }
  EXPECT_EQ(exchanges(), 1u);
}

// ---- choosing the identity ----------------------------------------------------------------

TEST_F(Exchange, IdentityByIdentity) {
  const std::string key = "https://localhost:" + port() + "/ids";  // identities of their own
  auto signed_in = [&](const std::string& id, std::uint64_t expires) {
    // The "-ids" suffix keeps these tokens apart from those of sign_in. Otherwise describing ann's
    // token as expired here would also change the claims of the "user-ann" token another test
    // uses.
    tokens().put(key, id, "user-" + id + "-ids", {"localhost"});
    tokens().describe("user-" + id + "-ids", expires, {"localhost"});
  };
  signed_in("ann", an_hour_ago());
  signed_in("ben", in_an_hour());
  signed_in("cy", in_an_hour());
  tokens().describe_prefix("token-for-", in_an_hour(), {"localhost"});
  // ann has expired and is skipped locally; the service refuses ben and accepts cy.
  remote().fail_next(kExchangeMethod, {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  auto chosen = rt::block_on(auth::auth_exchange(key, "localhost", "", ctx(40)));
  EXPECT_EQ(chosen.identity, "cy");
  EXPECT_EQ(chosen.user_token, "user-cy-ids");
  EXPECT_EQ(chosen.authz_token, "token-for-zorq-" + ctx(40).to_string());
  // One request for ben and one for cy; a third would mean that ann's expired token had been sent
  // as well.
  EXPECT_EQ(exchanges(), 2u);

  // A named identity is the only one tried.
  auto named = rt::block_on(auth::auth_exchange(key, "localhost", "zed", ctx(40)));
  // "zed" is not signed in, so all three fields stay empty instead of falling back to an identity
  // that is.
  EXPECT_TRUE(named.identity.empty() && named.user_token.empty() && named.authz_token.empty());
  remote().fail_next(kExchangeMethod, {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  auto refused = rt::block_on(auth::auth_exchange(key, "localhost", "ben", ctx(41)));
  // A refusal by the service still returns the identity and its user token; only the authorization
  // token is empty. A caller can thus tell "signed in but not admitted" from "not signed in".
  EXPECT_EQ(refused.identity, "ben");
  EXPECT_EQ(refused.user_token, "user-ben-ids");
  EXPECT_TRUE(refused.authz_token.empty());

  // Without a repository: the first identity signed in, with no request to the service.
  const std::size_t before = exchanges();
  // The all-zero Context stands for no repository. The result is ben because ann, who comes first,
  // has expired.
  auto authenticated = rt::block_on(auth::auth_exchange(key, "localhost", "", Context()));
  EXPECT_EQ(authenticated.identity, "ben");
  EXPECT_TRUE(authenticated.authz_token.empty());
  EXPECT_EQ(exchanges(), before);
  // A user token restricted to other domains counts as missing for this remote.
  EXPECT_TRUE(rt::block_on(auth::auth_exchange(key, "elsewhere.example", "", Context())).identity.empty());
  // Nobody signed in.
  EXPECT_TRUE(rt::block_on(auth::auth_exchange(key + "/none", "localhost", "", ctx(40))).identity.empty());
}

// ---- tokens on the service calls ----------------------------------------------------------

TEST_F(Exchange, ServiceCallsCarryTheExchangedTokenRenewedOnceExpired) {
  sign_in("fay");
  // The tuning is shared by the whole process, so the old interval is kept here and put back at
  // the end of the test.
  const auto refresh = g::tuning().refresh_interval;
  g::tuning().refresh_interval = std::chrono::milliseconds(50);
  remote().set_exchange_token("authz-a");
  tokens().describe("authz-a", in_an_hour(), {"localhost"});
  auto client = rt::block_on(g::revision({}, service_url(), auth_url(), "fay", ctx(50)));
  ASSERT_TRUE(client);
  ASSERT_TRUE(rt::block_on(client.value()->branch_list()));
  EXPECT_EQ(header("BranchList", "authorization"), "Bearer authz-a");

  tokens().describe("authz-a", an_hour_ago(), {"localhost"});
  remote().set_exchange_token("authz-b");
  tokens().describe("authz-b", in_an_hour(), {"localhost"});
  // The client picks up the new token on its own schedule, so the test repeats the call every 20
  // ms for up to ten seconds rather than expecting the new header at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(rt::block_on(client.value()->branch_list()));
    if (header("BranchList", "authorization") == "Bearer authz-b") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Repeated after the loop so that running out of time fails the test.
  EXPECT_EQ(header("BranchList", "authorization"), "Bearer authz-b");
  // Several refreshes later the renewed token is still the cached one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms pause spans about six refresh intervals of 50 ms, yet the count stays at two: one
  // exchange for authz-a and one for authz-b.
  EXPECT_EQ(exchanges(), 2u);
  g::tuning().refresh_interval = refresh;
}

TEST_F(Exchange, ServiceCallsNeverCarryATokenMeantForAnotherHost) {
  sign_in("gus");
  remote().set_exchange_token("authz-foreign");
  // The service does issue this token, but its claims name example.org, so it must not be sent to
  // localhost.
  tokens().describe("authz-foreign", in_an_hour(), {"example.org"});
  auto client = rt::block_on(g::revision({}, service_url(), auth_url(), "gus", ctx(51)));
  ASSERT_TRUE(client);
  // The unsuitable token does not fail the call: it goes out without an authorization header, and
  // this remote answers it all the same.
  ASSERT_TRUE(rt::block_on(client.value()->branch_list()));
  EXPECT_EQ(header("BranchList", "authorization"), "<none>");
  // The exchange did take place, so the header is missing because the token was rejected, not
  // because none was requested.
  EXPECT_EQ(exchanges(), 1u);
}

}  // namespace
