// Sign-in against the gRPC test remote through drav.h: the browser sign-in with the browser
// replaced by a program that follows the login page (and with the page handed to the caller
// instead), the sign-in with an outside token exchanged at the service, and the refusal of a
// token meant for another server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "../support/remote_fixture.h"

// The gRPC library's resolver and TLS threads keep per-thread OpenSSL error state and c-ares
// buffers that live until the process ends.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

Remote& remote() {
  return drav_test::kept_for_program<Remote>();
}

class SignInRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    remote();
    // The desktop's URL opener is the follower, found first on PATH.
    static const bool on_path = [] {
      const fs::path bin = remote().dir.path() / "bin";
      fs::create_directories(bin);
      fs::create_symlink(URL_FOLLOWER_PATH, bin / "xdg-open");
      const std::string path = bin.string() + ":" + std::getenv("PATH");
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("URL_FOLLOWER_LOG", (remote().dir.path() / "followed.txt").c_str(), 1);
      return true;
    }();
    (void)on_path;
    Recorder r;
    DravAuthClearArgs clear{};
    ASSERT_EQ(drav_auth_clear(&globals, &clear, r.data(), &Recorder::callback), 0u);
  }
  std::uint32_t interactive(Recorder& r, bool no_browser) {
    DravAuthLoginInteractiveArgs args{};
    args.remote_url = str(url);
    args.no_browser = no_browser ? 1 : 0;
    return drav_auth_login_interactive(&globals, &args, r.data(), &Recorder::callback);
  }
  // The identities the token store holds.
  std::size_t stored() {
    Recorder r;
    DravAuthListArgs args{};
    EXPECT_EQ(drav_auth_list(&globals, &args, r.data(), &Recorder::callback), 0u);
    return r.of(DRAV_EVENT_AUTH_IDENTITY).size();
  }

  drav_globals_t globals{};
  std::string url = remote().url();
};

TEST_F(SignInRemote, BrowserSignInFollowsTheLoginPageAndKeepsTheUser) {
  remote().command("session " + jwt("u-carol", "carol") + " u-carol");
  const std::size_t logins = std::stoul(remote().command("logins"));
  Recorder r;
  ASSERT_EQ(interactive(r, false), 0u) << r.error();
  EXPECT_TRUE(r.of(DRAV_EVENT_AUTH_OPEN_URL).empty());
  auto users = r.of(DRAV_EVENT_AUTH_USER_INFO);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].texts, (std::vector<std::string>{"u-carol", "carol"}));
  EXPECT_EQ(std::stoul(remote().command("logins")), logins + 1);
  EXPECT_EQ(stored(), 1u);
  // The opener was given the page as its one argument.
  std::ifstream followed(remote().dir.path() / "followed.txt");
  std::string line, last;
  while (std::getline(followed, line)) last = line;
  EXPECT_TRUE(last.rfind("http://127.0.0.1:", 0) == 0 && last.find("/login?code=code-") != std::string::npos) << last;
}

TEST_F(SignInRemote, WithoutABrowserThePageGoesToTheCaller) {
  remote().command("session " + jwt("u-dave", "dave") + " u-dave");
  struct Shared {
    Recorder recorder;
  } shared;
  DravAuthLoginInteractiveArgs args{};
  args.remote_url = str(url);
  args.no_browser = 1;
  drav_auth_login_interactive_async(&globals, &args, shared.recorder.data(), &Recorder::callback);
  // The page arrives as kind 7; the caller opens it (here, fetches it), and the sign-in ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::string page;
  while (page.empty() && std::chrono::steady_clock::now() < give_up) {
    auto pages = shared.recorder.of(DRAV_EVENT_AUTH_OPEN_URL);
    if (!pages.empty()) page = pages[0].texts[0];
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(std::system((std::string(URL_FOLLOWER_PATH) + " '" + page + "'").c_str()), 0);
  while (shared.recorder.of(DRAV_EVENT_END).empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto done = shared.recorder.of(DRAV_EVENT_COMPLETION);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, 0) << shared.recorder.error();
  EXPECT_EQ(shared.recorder.texts(DRAV_EVENT_AUTH_USER_INFO), (std::vector<std::string>{"u-dave"}));
}

TEST_F(SignInRemote, AnOutsideTokenIsExchangedForAUserToken) {
  remote().command("session " + jwt("u-erin", "erin") + " u-erin");
  Recorder r;
  DravAuthLoginWithTokenArgs args{};
  args.remote_url = str(url);
  const std::string token = "outside-token", kind = "outside-provider";
  args.token = str(token);
  args.provider = str(kind);
  ASSERT_EQ(drav_auth_login_with_token(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
  EXPECT_EQ(r.texts(DRAV_EVENT_AUTH_USER_INFO, 1), (std::vector<std::string>{"erin"}));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(SignInRemote, ATokenForAnotherServerIsNotKept) {
  remote().command("session " + jwt("u-mallory", "mallory", "elsewhere.example") + " u-mallory");
  struct Case {
    std::string name;
    std::function<std::uint32_t(Recorder&)> run;
  };
  const std::vector<Case> cases = {
      {"browser sign-in", [&](Recorder& r) { return interactive(r, false); }},
      {"outside token", [&](Recorder& r) {
         DravAuthLoginWithTokenArgs args{};
         args.remote_url = str(url);
         const std::string token = "outside-token", kind = "outside-provider";
         args.token = str(token);
         args.provider = str(kind);
         return drav_auth_login_with_token(&globals, &args, r.data(), &Recorder::callback);
       }},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(c.run(r), 1u) << c.name;
    EXPECT_EQ(r.error(), "verifying JWT usage for remote: JWT 'aud' does not specify remote domain 'localhost'")
        << c.name;
    EXPECT_TRUE(r.of(DRAV_EVENT_AUTH_USER_INFO).empty()) << c.name;
    EXPECT_EQ(stored(), 0u) << c.name;
  }
}

TEST_F(SignInRemote, SignOutFindsTheEndpointThroughTheRepositorysRemote) {
  // A working copy whose remote is the test remote; nobody is signed in when it is asked.
  const fs::path tree = remote().dir.path() / "sign-out-tree";
  fs::create_directories(tree);
  const std::string path = tree.string(), repository = url + "/signout";
  drav_globals_t g{};
  g.repository_path = str(path);
  g.offline = 1;
  DravRepositoryCreateArgs create{};
  create.repository_url = str(repository);
  Recorder created;
  ASSERT_EQ(drav_repository_create(&g, &create, created.data(), &Recorder::callback), 0u) << created.error();
  g.offline = 0;
  const auto sign_out = [&] {
    Recorder r;
    DravAuthLogoutArgs args{};
    EXPECT_EQ(drav_auth_logout(&g, &args, r.data(), &Recorder::callback), 0u) << r.error();
  };
  sign_out();
  remote().command("session " + jwt("u-frank", "frank") + " u-frank");
  Recorder r;
  ASSERT_EQ(interactive(r, false), 0u) << r.error();
  ASSERT_EQ(stored(), 1u);
  sign_out();
  EXPECT_EQ(stored(), 0u);
}

}  // namespace
