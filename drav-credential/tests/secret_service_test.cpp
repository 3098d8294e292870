// The token store against a real Secret Service (gnome-keyring-daemon on a private D-Bus
// session) and against the owner-only fallback file, each "process" a separate run of
// token_probe: tokens survive a restart and stay sealed, a locked or unreachable keyring fails
// the call without touching the stored tokens, and processes sealing at once never share a
// counter value.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "drav_test/temp_dir.h"
#include "secret_service_session.h"

namespace {

namespace fs = std::filesystem;
using drav_credential_test::Child;
using drav_credential_test::run_child;
using drav_credential_test::SecretServiceSession;

// Reads the file as raw bytes, so two snapshots can be compared exactly. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kUrl = "https://auth.example.com";

// GoogleTest builds a new fixture for each test, so each one has its own bus, keyring and token
// directory, and locking the keyring in one test does not reach the next.
class SecretServiceTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. This covers the fallback tests too, since
  // they share the fixture.
  void SetUp() override {
    if (!session.ready()) GTEST_SKIP() << "gnome-keyring-daemon could not be started on a private D-Bus session here";
  }

  // Without the fallback, DRAV_AUTH_STORE is set to an empty string instead of being left out,
  // because the child inherits the test's own environment and a value set there would otherwise
  // get through.
  std::map<std::string, std::string> env(const fs::path& auth_dir, bool fallback = false) const {
    return {{"DRAV_AUTH_PATH", auth_dir.string()},
            {"DRAV_AUTH_STORE", fallback ? "fallback" : ""},
            {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
  }
  // Puts the probe's path in front as argv[0] and waits for it to end, so each call is a complete
  // process with nothing kept in memory for the next.
  drav_credential_test::ChildResult probe(std::vector<std::string> args, const std::map<std::string, std::string>& e) {
    args.insert(args.begin(), TOKEN_PROBE);
    return run_child(args, e);
  }

  SecretServiceSession session;
  drav_test::TempDir auth{"auth"};
};

TEST_F(SecretServiceTest, TokensSurviveARestartSealedUnderTheKeyringKey) {
  ASSERT_EQ(probe({"store", kUrl, "u1", "the-user-token"}, env(auth.path())).out, "ok\n");
  // Loaded with a trailing slash that the store call did not have: both spellings must find the
  // same entry.
  auto loaded = probe({"load", kUrl + "/", "u1"}, env(auth.path()));
  EXPECT_EQ(loaded.exit_code, 0);
  EXPECT_EQ(loaded.out, "the-user-token\n");

  const std::string file = read_file(auth.path() / "tokens.toml");
  // The user id stays readable in the file while the token text must not appear; finding the id
  // also shows that the file was really read.
  EXPECT_NE(file.find("user_id = \"u1\""), std::string::npos);
  EXPECT_EQ(file.find("the-user-token"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((auth.path() / "tokens.toml").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write and nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(auth.path() / "sec-drav_encryption_key")) << "the key belongs in the keyring";

  // The same file under another key opens nothing.
  drav_test::TempDir other("auth-other");
  // Sealing once gives the second directory a key of its own, so the load below fails on
  // decryption and not for want of a key.
  ASSERT_EQ(probe({"seal", "1"}, env(other.path(), true)).exit_code, 0);
  fs::copy_file(auth.path() / "tokens.toml", other.path() / "tokens.toml", fs::copy_options::overwrite_existing);
  auto foreign = probe({"load", kUrl, "u1"}, env(other.path(), true));
  EXPECT_EQ(foreign.exit_code, 1);
  // rfind with position 0 matches only at the start, so the prefix is pinned and the detail after
  // it may vary.
  EXPECT_EQ(foreign.out.rfind("error: Failed to decrypt user token", 0), 0u) << foreign.out;
}

// The second probe starts without a cached key, so it has to find the key in the file that the
// first one left behind.
TEST_F(SecretServiceTest, TheFallbackFileKeepsTokensAcrossARestart) {
  ASSERT_EQ(probe({"store", kUrl, "u1", "fallback-token"}, env(auth.path(), true)).out, "ok\n");
  EXPECT_EQ(probe({"load", kUrl, "u1"}, env(auth.path(), true)).out, "fallback-token\n");
  struct stat st {};
  ASSERT_EQ(::stat((auth.path() / "sec-drav_encryption_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(auth.path() / "tokens.toml").find("fallback-token"), std::string::npos);
}

TEST_F(SecretServiceTest, ALockedOrUnreachableKeyringFailsAndNeverWipesTheTokens) {
  ASSERT_EQ(probe({"store", kUrl, "u1", "keep-me"}, env(auth.path())).out, "ok\n");
  const std::string before = read_file(auth.path() / "tokens.toml");

  auto unreachable = env(auth.path());
  // A socket path where nothing listens, so connecting to the bus fails at once.
  unreachable["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (auth.path() / "no-bus").string();
  // One read and one write. The write is for a new user, so a store that carried on without its
  // key would change the file and fail the comparison below.
  for (const auto& args : std::vector<std::vector<std::string>>{{"load", kUrl, "u1"}, {"store", kUrl, "u2", "x"}}) {
    auto result = probe(args, unreachable);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(result.out.rfind("error: Failed to load the encryption key", 0), 0u) << result.out;
  }
  EXPECT_EQ(read_file(auth.path() / "tokens.toml"), before);

  // The probe exits with 0 only if at least one collection was locked, so the next checks do run
  // against a locked keyring.
  ASSERT_EQ(probe({"lock-keyring"}, env(auth.path())).exit_code, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"load", kUrl, "u1"}, {"store", kUrl, "u2", "x"}}) {
    auto result = probe(args, env(auth.path()));
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("locked"), std::string::npos) << result.out;
  }
  EXPECT_EQ(read_file(auth.path() / "tokens.toml"), before);
  // A keyring that refuses must not make the store quietly create a file key instead.
  EXPECT_FALSE(fs::exists(auth.path() / "sec-drav_encryption_key"));
}

TEST_F(SecretServiceTest, ProcessesSealingAtOnceNeverShareACounter) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback file" : "keyring");
    drav_test::TempDir dir("auth-race");
    // This first sealing sets up the key and uses the first counter value before the race begins,
    // so the children compete over the counter alone.
    ASSERT_EQ(probe({"seal", "1"}, env(dir.path(), fallback)).exit_code, 0);
    const int per_process = 30;
    // Held by pointer so that growing the vector does not copy a Child, whose destructor waits for
    // its process. All three are started before the first wait, so they overlap.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 3; ++i)
      children.push_back(std::make_unique<Child>(
          std::vector<std::string>{TOKEN_PROBE, "seal", std::to_string(per_process)}, env(dir.path(), fallback)));
    // A multiset keeps repeats, so 3 processes with 30 sealings each must give 90 entries; the set
    // built from it drops them, and a shared value shows as a smaller size.
    std::multiset<unsigned long> counters;
    for (auto& child : children) {
      auto result = child->wait();
      ASSERT_EQ(result.exit_code, 0) << result.out;
      std::istringstream lines(result.out);
      for (unsigned long n; lines >> n;) counters.insert(n);
    }
    ASSERT_EQ(counters.size(), 3u * per_process);
    std::set<unsigned long> unique(counters.begin(), counters.end());
    EXPECT_EQ(unique.size(), counters.size()) << "a counter value sealed twice";
    // The sealing before the race took 1, so the children carry on from 2 and do not start over.
    EXPECT_EQ(*unique.begin(), 2u);
  }
}

}  // namespace
