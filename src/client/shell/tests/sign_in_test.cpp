/*
 * Checks the browser sign-in from start link to stored token, and the stores that keep tokens per
 * account. A sign-in is begun for a service, and one accepted callback ends it, either saving the
 * token or removing the stored one. The account key comes from the service the sign-in was begun
 * for, not from the server named in the callback. The last test runs the keyring store against its
 * own session bus.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nalvo/client/sign_in.h"
#include "secret_service_session.h"

namespace nalvo::client {
namespace {

const std::string kHosted = "https://vesk.app";

TEST(SessionTokenAccount, OneAccountPerSchemeHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "https://vesk.app"},
      {"https://vesk.app/editor?x=1", "https://vesk.app"},
      {"grpcs://vesk.app:8443", "https://vesk.app:8443"},
      {"https://vesk.app:8443/", "https://vesk.app:8443"},
      {"grpc://127.0.0.1:50051", "http://127.0.0.1:50051"},
      {"127.0.0.1:50051", "https://127.0.0.1:50051"},
      {"http://user:pw@[::1]:8080/p", "http://[::1]:8080"},
      {"not a url:port", "not a url:port"},
  };
  for (const auto& [server, account] : cases) EXPECT_EQ(session_token_account(server, kHosted), account) << server;
}

class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) / ("sign-in-" + std::to_string(::getpid()));
    // The folder is only removed, not created, so saving a token also has to work when the parent
    // folder does not exist.
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SignInFlow, CallbackTakenOnlyWhileRunningAndForItsService) {
  FileSessionTokenStore store(dir / "tokens");
  SignIn sign_in(kHosted);
  using Kind = SignInResult::Kind;
  EXPECT_EQ(sign_in.handle_callback("vesk://auth-callback?token=early&server=https://vesk.app", &store).kind,
            Kind::ignored)
      << "no sign-in runs: consumed, not a link";
  // A link to open is told apart from a callback even while no sign-in runs, so the caller can
  // still handle it as a link.
  EXPECT_EQ(sign_in.handle_callback("vesk://127.0.0.1:50051?p=demo", &store).kind, Kind::not_a_callback);

  const std::optional<std::string> start = sign_in.begin("", "linux-player-1");
  ASSERT_TRUE(start);
  // The callback address is percent-encoded because it travels as a query value inside another
  // URL.
  EXPECT_EQ(*start, "https://vesk.app/auth/native/start?clientId=linux-player-1&callback=vesk%3A%2F%2Fauth-callback");
  EXPECT_FALSE(sign_in.begin("", "linux-player-1")) << "one sign-in at a time";

  // Another service's callback cannot take the token away, and leaves the sign-in running.
  EXPECT_EQ(sign_in.handle_callback("vesk://auth-callback?token=t&server=https://evil.example", &store).kind,
            Kind::ignored);
  EXPECT_TRUE(sign_in.running());

  // The port differs from the service the sign-in was begun for, yet the host matches and the
  // callback is accepted. The token is decoded, so tok%2Fen becomes tok/en, and the https server
  // becomes a grpcs address with its port kept.
  const SignInResult r =
      sign_in.handle_callback("NALVO://Auth-Callback?token=first&token=tok%2Fen&server=https://vesk.app:8443", &store);
  EXPECT_EQ(r.kind, Kind::signed_in);
  EXPECT_EQ(r.token, "tok/en") << "the last value wins";
  EXPECT_EQ(r.address, "grpcs://vesk.app:8443");
  EXPECT_EQ(r.status, "Connecting to Vesk");
  EXPECT_FALSE(sign_in.running());
  EXPECT_EQ(store.load("https://vesk.app"), "tok/en") << "kept under the account the next launch reads";
  // Masking with all leaves the nine read, write and execute bits, which must be exactly read and
  // write for the owner.
  EXPECT_EQ((std::filesystem::status(dir / "tokens").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(sign_in.handle_callback("vesk://auth-callback?token=replayed&server=https://vesk.app", &store).kind,
            Kind::ignored)
      << "a replayed callback after the sign-in ended";
  EXPECT_EQ(store.load("https://vesk.app"), "tok/en");
}

TEST_F(SignInFlow, CallbackWithoutTokenRemovesTheStoredOne) {
  FileSessionTokenStore store(dir / "tokens");
  ASSERT_TRUE(store.save("https://vesk.app", "old"));
  ASSERT_TRUE(store.save("http://127.0.0.1:8080", "local"));
  SignIn sign_in(kHosted);
  ASSERT_TRUE(sign_in.begin("", "c"));
  // A missing token still ends the sign-in: the hosted account is cleared, while the local account
  // saved beside it must survive.
  const SignInResult r = sign_in.handle_callback("vesk://auth-callback?server=grpcs://rt.vesk.app:443", &store);
  EXPECT_EQ(r.kind, SignInResult::Kind::not_completed);
  EXPECT_EQ(r.address, "") << "the address stays";
  EXPECT_EQ(r.status, "Sign-in did not complete. Choose Sign In to try again.");
  EXPECT_EQ(store.load("https://vesk.app"), "");
  EXPECT_EQ(store.load("http://127.0.0.1:8080"), "local");

  // A sign-in started for a local service takes its callback and plain http address.
  ASSERT_TRUE(sign_in.begin("http://127.0.0.1:8080", "c"));
  // The callback names port 50051, which becomes the address to connect to, but the token replaces
  // the one under port 8080, where the sign-in began.
  const SignInResult local = sign_in.handle_callback("vesk://auth-callback?token=n&server=http://127.0.0.1:50051", &store);
  EXPECT_EQ(local.kind, SignInResult::Kind::signed_in);
  EXPECT_EQ(local.address, "http://127.0.0.1:50051");
  EXPECT_EQ(store.load("http://127.0.0.1:8080"), "n");
  EXPECT_FALSE(store.save("acc", "bad\ntoken")) << "a token that would break the file is refused";
}

// The desktop keyring: a real Secret Service on a private session bus.
TEST(SecretServiceStore, KeepsAndRemovesTokensPerAccount) {
  // Declared before the store, so the private bus outlives it. Its address must be in the
  // environment before the store is asked whether a keyring is available.
  drav_credential_test::SecretServiceSession session;
  ASSERT_TRUE(session.ready());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
  ASSERT_TRUE(SecretServiceTokenStore::available());
  SecretServiceTokenStore store;
  EXPECT_EQ(store.load("https://vesk.app"), "");
  ASSERT_TRUE(store.save("https://vesk.app", "one"));
  ASSERT_TRUE(store.save("https://vesk.app:8443", "two"));
  // A second save for the same account replaces the first, so one becomes three while the entry
  // for port 8443 keeps two.
  ASSERT_TRUE(store.save("https://vesk.app", "three"));
  EXPECT_EQ(store.load("https://vesk.app"), "three");
  EXPECT_EQ(store.load("https://vesk.app:8443"), "two");
  // Saving an empty token removes the entry, and load reports a missing entry as an empty string.
  ASSERT_TRUE(store.save("https://vesk.app", ""));
  EXPECT_EQ(store.load("https://vesk.app"), "");
  EXPECT_EQ(store.load("https://vesk.app:8443"), "two");
}

}  // namespace
}  // namespace nalvo::client
