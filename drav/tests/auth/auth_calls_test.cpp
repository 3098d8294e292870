// The auth calls through drav.h, as a caller uses them: signing in with a token, listing and
// describing stored identities, signing out and clearing. The token store lives in a
// temporary directory with its key in the owner-only fallback file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A flat copy of one callback event. It owns its strings, so a test can check them after the
// callback has returned; which fields are filled depends on the kind.
struct Event {
  std::uint32_t kind = 0;
  std::int32_t code = 0;
  std::uint64_t number = 0;  // status, expiry
  std::uint8_t flag = 0;
  std::vector<std::string> texts;
};

// Uses the length and does not look for a terminator; a null pointer becomes an empty string.
std::string text(const DravString& s) { return s.ptr ? std::string(s.ptr, s.len) : std::string(); }

// Collects the events of one call. Its address travels through the C interface as the user_data
// integer, so a recorder must stay in place until the call has ended.
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Recorder*>(user_data);
    Event e;
    e.kind = event->kind;
    // The payload is read through the address of the event's data, so each cast below must match
    // the kind of its case.
    const void* payload = &event->data;
    switch (event->kind) {
      case DRAV_EVENT_ERROR:
        e.code = event->data.error.code;
        e.texts = {text(event->data.error.message)};
        break;
      case DRAV_EVENT_COMPLETION:
        e.number = event->data.completion.status;
        break;
      case DRAV_EVENT_AUTH_USER_INFO: {
        auto* d = static_cast<const DravAuthUserInfoEventData*>(payload);
        e.texts = {text(d->user_id), text(d->display_name)};
        break;
      }
      case DRAV_EVENT_AUTH_USER_TOKEN: {
        auto* d = static_cast<const DravAuthUserTokenEventData*>(payload);
        e.texts = {text(d->user_id), text(d->name), text(d->token), text(d->username)};
        e.flag = d->is_service_account;
        e.number = d->expires_at;
        break;
      }
      case DRAV_EVENT_AUTH_IDENTITY: {
        auto* d = static_cast<const DravAuthIdentityEventData*>(payload);
        e.texts = {text(d->remote), text(d->resource), text(d->user_id), text(d->acceptable_root_domains),
                   text(d->token)};
        e.number = d->expires_at;
        break;
      }
      // Other kinds are recorded by kind alone, which is enough to check that the END event comes
      // last.
      default:
        break;
    }
    // The event is built before the lock is taken; the lock covers only the append.
    std::lock_guard lock(self->mu);
    self->events.push_back(std::move(e));
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  // Reads the list without the lock, so it is meant for use after the call has returned.
  std::vector<Event> of(std::uint32_t kind) {
    std::vector<Event> out;
    for (auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // The text of the first error, or an empty string if there was none, so it can be streamed into
  // any assertion.
  std::string error() {
    auto errors = of(DRAV_EVENT_ERROR);
    return errors.empty() ? std::string() : errors.front().texts[0];
  }
};

// The result points into the given string, which must outlive the call that uses it.
DravString str(const std::string& s) { return DravString{s.data(), s.size()}; }
DravString str(const char* literal) { return DravString{literal, std::strlen(literal)}; }
DravString str(std::string&&) = delete;  // would point into a temporary

// Base64 with the URL alphabet and no padding. Three bytes give four characters, so "abc" becomes
// "YWJj"; a remainder of two bytes gives three characters, so "ab" becomes "YWI", and one byte
// gives two.
std::string b64url(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    if (i + 1 < in.size()) out += t[(v >> 6) & 63];
  }
  return out;
}

// Builds a token whose claims are chosen by the test; the third part is a fixed text. The extra
// text is placed right after the audience's closing quote, so it has to begin with a comma.
std::string jwt(const std::string& sub, const std::string& aud, const std::string& extra = "") {
  return b64url(R"({"alg":"RS256"})") + "." +
         b64url(R"({"iss":"issuer.example.com","sub":")" + sub + R"(","name":"Name )" + sub +
                R"(","exp":4102444800,"aud":")" + aud + "\"" + extra + "}") +
         ".sig";
}

const std::string kAuth = "https://auth.example.com";
// Identities are stored under the form without the slash and looked up with this one, so the tests
// also show that both name the same endpoint.
const std::string kAuthSlash = kAuth + "/";

// All tests share one token directory, set through the environment before the first of them runs,
// and each starts from a cleared store.
class AuthCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new drav_test::TempDir("auth-calls");
    ::setenv("DRAV_AUTH_PATH", dir->path().c_str(), 1);
    ::setenv("DRAV_AUTH_STORE", "fallback", 1);
  }
  static void TearDownTestSuite() { delete dir; }
  // Without this, identities left by an earlier test would upset the checks on the number of
  // stored entries.
  void SetUp() override {
    DravAuthClearArgs args{};
    Recorder r;
    ASSERT_EQ(drav_auth_clear(&globals, &args, r.data(), &Recorder::callback), 0u);
  }

  // The arguments may be temporaries: they live until the full expression ends, which is after the
  // call returns. Inside, they are named objects, so the deleted overload of str is not chosen.
  std::uint32_t login(Recorder& r, const std::string& token, const std::string& auth_url = kAuth,
                      const std::string& kind = "drav") {
    DravAuthLoginWithTokenArgs args{};
    args.token = str(token);
    args.provider = str(kind);
    args.auth_url = str(auth_url);
    return drav_auth_login_with_token(&globals, &args, r.data(), &Recorder::callback);
  }
  std::vector<Event> list(bool tokens) {
    Recorder r;
    DravAuthListArgs args{};
    args.include_tokens = tokens;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(drav_auth_list(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
    return r.of(DRAV_EVENT_AUTH_IDENTITY);
  }
  // The raw bytes of the store file, or an empty string if it cannot be opened.
  std::string tokens_file() {
    std::ifstream in(dir->path() / "tokens.toml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static drav_test::TempDir* dir;
  drav_globals_t globals{};
};
drav_test::TempDir* AuthCallsTest::dir = nullptr;

TEST_F(AuthCallsTest, SignInWithATokenThenListAndDescribeTheIdentity) {
  const std::string token = jwt("u1", "example.com", R"(,"preferred_username":"ada")");
  Recorder r;
  ASSERT_EQ(login(r, token), 0u) << r.error();
  auto users = r.of(DRAV_EVENT_AUTH_USER_INFO);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].texts, (std::vector<std::string>{"u1", "ada"}));
  EXPECT_EQ(r.events.back().kind, DRAV_EVENT_END);
  // The token must not appear in the file as plain text; the listing below shows that it can still
  // be read back.
  EXPECT_EQ(tokens_file().find(token), std::string::npos);

  auto listed = list(false);
  ASSERT_EQ(listed.size(), 1u);
  // The fields are remote, resource, user id, acceptable domains and token. The domains combine
  // the token's issuer, its audience and the sign-in host; the token is empty because it was not
  // asked for.
  EXPECT_EQ(listed[0].texts, (std::vector<std::string>{kAuth, "", "u1",
                                                        "issuer.example.com, example.com, auth.example.com", ""}));
  // The claim holds seconds and the event milliseconds: 4102444800 times 1000.
  EXPECT_EQ(listed[0].number, 4102444800000u);
  EXPECT_EQ(list(true)[0].texts[4], token);

  // No ids selects the signed-in user. A known id with tokens included yields the token event,
  // with both the full name and the user name. An unknown id is no error: it comes back as plain
  // user info with the id as its display name.
  struct Case {
    std::vector<std::string> ids;
    bool include;
    std::uint32_t kind;
    std::vector<std::string> texts;
  } cases[] = {
      {{}, false, DRAV_EVENT_AUTH_USER_INFO, {"u1", "ada"}},
      {{"u1"}, true, DRAV_EVENT_AUTH_USER_TOKEN, {"u1", "Name u1", token, "ada"}},
      {{"stranger"}, true, DRAV_EVENT_AUTH_USER_INFO, {"stranger", "stranger"}},
  };
  for (const auto& c : cases) {
    Recorder info;
    std::vector<DravString> ids;
    // These entries point into the strings of the case, which outlive the call.
    for (const auto& id : c.ids) ids.push_back(str(id));
    DravAuthLocalUserInfoArgs args{};
    args.auth_url = str(kAuthSlash);
    args.user_ids = DravStringArray{ids.empty() ? nullptr : ids.data(), ids.size()};
    args.include_tokens = c.include;
    ASSERT_EQ(drav_auth_local_user_info(&globals, &args, info.data(), &Recorder::callback), 0u) << info.error();
    auto got = info.of(c.kind);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].texts, c.texts);
  }
}

// An audience of elsewhere.net does not cover auth.example.com, while example.com, used in the
// other tests, does. The refused token must leave nothing in the store.
TEST_F(AuthCallsTest, ATokenIsNotStoredForAHostOutsideItsAudience) {
  Recorder r;
  EXPECT_EQ(login(r, jwt("u1", "elsewhere.net")), 1u);
  EXPECT_EQ(r.error(), "verifying JWT usage for remote: JWT 'aud' does not specify remote domain 'auth.example.com'");
  EXPECT_EQ(r.of(DRAV_EVENT_ERROR)[0].code, -1);
  EXPECT_TRUE(list(false).empty());

  Recorder bad;
  EXPECT_EQ(login(bad, "not-a-jwt"), 1u);
  // Only the start of the message is compared, so the detail that follows it may vary.
  EXPECT_TRUE(bad.error().starts_with("decoding token")) << bad.error();
  Recorder url;
  EXPECT_EQ(login(url, jwt("u1", "example.com"), "not a url"), 1u);
  EXPECT_TRUE(url.error().starts_with("parsing explicit auth URL")) << url.error();
}

TEST_F(AuthCallsTest, SignOutAndClear) {
  // Two users at one endpoint, so that signing out one of them can be seen to leave the other.
  for (const std::string user : {"u1", "u2"}) {
    Recorder r;
    ASSERT_EQ(login(r, jwt(user, "example.com")), 0u) << r.error();
  }
  {
    Recorder r;
    DravAuthLogoutArgs args{};
    args.auth_url = str(kAuthSlash);
    args.user_id = str("u1");
    ASSERT_EQ(drav_auth_logout(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
    auto left = list(false);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].texts[2], "u2");
  }
  {
    const std::string before = tokens_file();
    Recorder r;
    DravAuthLogoutArgs args{};
    // With neither a URL nor a repository to find one through, the call fails and the store file
    // must stay the same byte for byte.
    EXPECT_EQ(drav_auth_logout(&globals, &args, r.data(), &Recorder::callback), 1u);
    EXPECT_EQ(r.error(), "No auth endpoint available");
    EXPECT_EQ(tokens_file(), before);
  }
  // Read before the clear, to show below that clearing removes the identities but keeps the key.
  const std::string key_before = [&] {
    std::ifstream in(dir->path() / "sec-drav_encryption_key", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  Recorder cleared;
  DravAuthClearArgs clear{};
  // A nonzero reserved field must not stop the clear.
  clear.reserved = 7;
  ASSERT_EQ(drav_auth_clear(&globals, &clear, cleared.data(), &Recorder::callback), 0u);
  EXPECT_TRUE(list(false).empty());
  std::ifstream in(dir->path() / "sec-drav_encryption_key", std::ios::binary);
  // The comparison starts at the fifth byte. On a file shorter than four bytes substr throws, so a
  // missing key file fails the test too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(4), key_before.substr(4));
}

}  // namespace
