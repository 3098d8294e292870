// The token store and its key within one process, with an in-memory Secret Service whose
// answers the test chooses. Each case starts as a fresh process would (no map loaded, no key
// cached). Cases that span processes and the real Secret Service are in secret_service_test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "drav_base/runtime/runtime.h"
#include "drav_credential/jwt.h"
#include "drav_credential/token_store/encryption.h"
#include "drav_credential/token_store/secret_store.h"
#include "drav_credential/token_store/token_store.h"
#include "drav_test/temp_dir.h"
#include "token_store/process_state.h"
#include "util/base64.h"

namespace {

namespace ts = drav_credential::token_store;
namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_credential::util::Base64Alphabet;

// The fake sits behind the SecretStore interface while the test keeps its own handle to it, to
// plant records, switch failures on and off and count calls. The counts go up before the failure
// check, so a refused call still counts as one.
class MemorySecretStore : public ts::SecretStore {
 public:
  ts::SecretRead read(std::string_view account) override {
    std::lock_guard lock(mu);
    ++reads;
    // The failure is checked before the lookup, so a keyring that cannot answer stays distinct
    // from one without the entry. The items are untouched, and clearing the failure brings the
    // same record back.
    if (read_failure) return ts::SecretFailure{*read_failure};
    auto it = items.find(std::string(account));
    if (it == items.end()) return ts::SecretMissing{};
    return ts::SecretFound{it->second};
  }
  std::optional<std::string> write(std::string_view account, std::string_view bytes) override {
    std::lock_guard lock(mu);
    ++writes;
    // A refused write returns before the assignment, so the older record stays readable. The test
    // of a keyring that refuses writes depends on this.
    if (write_failure) return *write_failure;
    items[std::string(account)] = std::string(bytes);
    return std::nullopt;
  }
  std::mutex mu;
  std::map<std::string, std::string> items;
  std::optional<std::string> read_failure, write_failure;
  int reads = 0, writes = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the counter a token was sealed with from its first four bytes, lowest byte first: 02 00 00
// 00 gives 2. The text must decode to at least four bytes. The top byte is widened to uint32
// before the shift, since as an int a value of 0x80 or more would reach the sign bit.
std::uint32_t counter_of(const std::string& sealed) {
  auto bytes = drav_credential::util::base64_decode(sealed, Base64Alphabet::Standard).value();
  return static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
         static_cast<unsigned char>(bytes[2]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // The environment, the keyring entry, the loaded map and the cached key belong to the process
  // and outlive a fixture object, so they are reset before each test. Otherwise a test could seal
  // with the key of the one before it.
  void SetUp() override {
    ::setenv("DRAV_AUTH_PATH", dir.path().c_str(), 1);
    ::unsetenv("DRAV_AUTH_STORE");
    ts::set_secret_entry_for_testing(keyring);
    ts::forget_token_map_for_testing();
    ts::forget_key_for_testing();
  }
  void TearDown() override { ::unsetenv("DRAV_AUTH_STORE"); }

  fs::path tokens() const { return dir.path() / "tokens.toml"; }
  fs::path key_file() const { return dir.path() / "sec-drav_encryption_key"; }
  void write_tokens(const std::string& text) { std::ofstream(tokens(), std::ios::binary) << text; }
  // Takes the lock itself, so the caller must not hold it. Indexing creates an empty record when
  // there is none, after which a read answers found with zero bytes and no longer missing.
  std::string stored_key() {
    std::lock_guard lock(keyring->mu);
    return keyring->items["drav_encryption_key"];
  }

  drav_test::TempDir dir{"token-store"};
  std::shared_ptr<MemorySecretStore> keyring = std::make_shared<MemorySecretStore>();
};

// A map that parses and has one entry, whose token was not sealed with any key made here. Tests
// use it to see whether making a key drops existing entries.
const std::string kOtherEntry = "[[remotes]]\nremote = \"E\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\n";

// With no key in the keyring, the first sealing makes one. Entries already in the file belong to
// some other key, so the map is emptied along with it.
TEST_F(TokenStoreTest, FirstSealingMakesAKeyEmptiesTheMapAndAdvancesTheStoredCounter) {
  write_tokens(kOtherEntry);
  auto first = rt::block_on(ts::encrypt_token("secret token"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(counter_of(first.value()), 1u);
  // The text is 12 bytes long and the sealed form 48, so sealing adds 36 here.
  EXPECT_EQ(drav_credential::util::base64_decode(first.value(), Base64Alphabet::Standard)->size(), 12u + 36u);
  EXPECT_EQ(ts::parse_token_map(read_file(tokens())).value(), ts::TokenMap{});
  std::string record = stored_key();
  ASSERT_EQ(record.size(), 36u);
  // The token was sealed with 1 and the record already says 2: it holds the next counter to use,
  // so a process that starts later does not repeat 1.
  EXPECT_EQ(ts::key_record_from(record)->counter, 2u);
  EXPECT_FALSE(fs::exists(key_file()));

  auto second = rt::block_on(ts::encrypt_token("secret token"));
  ASSERT_TRUE(second);
  EXPECT_EQ(counter_of(second.value()), 2u);
  EXPECT_NE(first.value(), second.value());
  // The older token still opens after the counter has moved on, because each sealed text carries
  // its own counter.
  EXPECT_EQ(rt::block_on(ts::decrypt_token(first.value())).value(), "secret token");
  EXPECT_EQ(rt::block_on(ts::decrypt_token(second.value())).value(), "secret token");
  EXPECT_EQ(first.value().find("secret"), std::string::npos);
}

TEST_F(TokenStoreTest, DamagedSealedTokensDoNotOpen) {
  auto sealed = rt::block_on(ts::encrypt_token("abc")).value();
  std::string bytes = drav_credential::util::base64_decode(sealed, Base64Alphabet::Standard).value();
  std::string flipped = bytes;
  // Byte 6 lies past the four counter bytes, so this damages the sealed part and leaves the
  // counter alone.
  flipped[6] ^= 1;
  std::string wrong_counter = bytes;
  // The first sealing uses counter 1, and 1 xor 2 is 3, so the rest of the token is intact but is
  // opened under the wrong counter.
  wrong_counter[0] ^= 2;
  // Besides the two altered tokens, the table holds one cut to 19 bytes, one too short even for
  // the counter, an empty text, a text that is not base64, and a good token with a newline after
  // it, which is not trimmed. All must fail with the same message start.
  const std::string cases[] = {
      drav_credential::util::base64_encode(flipped, Base64Alphabet::Standard),
      drav_credential::util::base64_encode(wrong_counter, Base64Alphabet::Standard),
      drav_credential::util::base64_encode(bytes.substr(0, 19), Base64Alphabet::Standard),
      drav_credential::util::base64_encode(bytes.substr(0, 3), Base64Alphabet::Standard),
      "",
      "not base64!",
      sealed + "\n",
  };
  for (const auto& text : cases) {
    auto opened = rt::block_on(ts::decrypt_token(text));
    ASSERT_FALSE(opened) << text;
    EXPECT_TRUE(opened.error().message().starts_with("Failed to decrypt user token")) << opened.error().message();
  }
}

TEST_F(TokenStoreTest, AStoredKeyOfTheWrongLengthFailsAndIsKept) {
  // A full record is 36 bytes, four of counter and then the key. Length 5 leaves a single key
  // byte, while 35 and 37 miss the right length by one on either side.
  for (std::size_t length : {5u, 35u, 37u}) {
    SCOPED_TRACE(length);
    // A key cached in an earlier round would hide the new record, so it is dropped first.
    ts::forget_key_for_testing();
    // The explicit length 4 is needed because the literal contains zero bytes; without it the
    // string would end after the first byte.
    const std::string record = std::string("\x01\0\0\0", 4) + std::string(length - 4, 'k');
    keyring->write("drav_encryption_key", record);
    for (bool sealing : {true, false}) {
      auto result = sealing ? rt::block_on(ts::encrypt_token("t")) : rt::block_on(ts::decrypt_token("AAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with("Failed to create unbound key")) << result.error().message();
    }
    // The record must survive byte for byte, as overwriting it with a new key would discard
    // whatever it held.
    EXPECT_EQ(stored_key(), record);
  }
}

// The boundary to the test above: four bytes are a counter with no key at all, so the record
// counts as absent and a new key is made, which also empties the map. One byte more and the call
// fails instead.
TEST_F(TokenStoreTest, ARecordTooShortToHoldAKeyIsReplaced) {
  write_tokens(kOtherEntry);
  keyring->write("drav_encryption_key", std::string("\x05\0\0\0", 4));
  ASSERT_TRUE(rt::block_on(ts::encrypt_token("t")));
  EXPECT_EQ(stored_key().size(), 36u);
  EXPECT_TRUE(ts::parse_token_map(read_file(tokens())).value().remotes.empty());
}

// A read failure must not be taken for a missing key. That would make a new key and empty the map,
// losing tokens that become readable again once the keyring answers.
TEST_F(TokenStoreTest, AFailingKeyringFailsTheCallAndKeepsTheTokens) {
  ASSERT_TRUE(rt::block_on(ts::store_user_token({}, "https://auth.example.com", "u1", "tok")));
  const std::string before = read_file(tokens());
  // Both caches are dropped so that the next call has to ask the keyring and reread the file; with
  // the key still cached the failure would not show.
  ts::forget_key_for_testing();
  ts::forget_token_map_for_testing();
  keyring->read_failure = "the keyring that holds the encryption key is locked";
  auto loaded = rt::block_on(ts::load_user_token(ts::TokenFilter::vulnerable_all_tokens(), "https://auth.example.com", "u1"));
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("locked"), std::string::npos) << loaded.error().message();
  auto sealing = rt::block_on(ts::store_user_token({}, "https://auth.example.com", "u2", "tok2"));
  ASSERT_FALSE(sealing);
  EXPECT_EQ(read_file(tokens()), before);
  // A locked keyring does not lead to a key in the fallback file either.
  EXPECT_FALSE(fs::exists(key_file()));

  // Nothing is forgotten between the failure and this load, so the test also shows that a failed
  // read is not remembered.
  keyring->read_failure.reset();
  EXPECT_EQ(rt::block_on(ts::load_user_token(ts::TokenFilter::vulnerable_all_tokens(), "https://auth.example.com", "u1"))
                .value(),
            "tok");
}

TEST_F(TokenStoreTest, WithoutASecretServiceTheKeyGoesToAnOwnerOnlyFileUnlessTokensWouldBeLost) {
  ts::set_secret_entry_for_testing(nullptr, "no session bus");
  write_tokens(kOtherEntry);
  const std::string before = read_file(tokens());
  // No key file exists yet and the map has an entry, so a new key would cost that entry. The call
  // is refused and both files stay as they were.
  auto refused = rt::block_on(ts::encrypt_token("t"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(tokens()), before);
  EXPECT_FALSE(fs::exists(key_file()));

  // With an empty map there is nothing to lose, and the same situation now ends with a key in the
  // file.
  write_tokens("remotes = []\n");
  ts::forget_key_for_testing();
  ASSERT_TRUE(rt::block_on(ts::store_user_token({}, "https://auth.example.com", "u1", "tok")));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The tokens file was first created by the test with the mode the umask gave, so the store has
  // to bring an existing file to 0600 as well.
  ASSERT_EQ(::stat(tokens().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ts::key_record_from(read_file(key_file()))->counter, 2u);
}

TEST_F(TokenStoreTest, FallbackModeNeverAsksTheKeyring) {
  ::setenv("DRAV_AUTH_STORE", "fallback", 1);
  // The planted record would show if it were used: its first four bytes, 0x78 each, read as
  // counter 2021161080, not the 1 expected below. Planting it counts as a write, hence the reset
  // on the next line.
  keyring->write("drav_encryption_key", std::string(36, 'x'));
  keyring->reads = keyring->writes = 0;
  auto sealed = rt::block_on(ts::encrypt_token("t"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(counter_of(sealed.value()), 1u);
  EXPECT_EQ(keyring->reads + keyring->writes, 0);
  EXPECT_EQ(read_file(key_file()).size(), 36u);
}

// The counters in order: the first sealing uses 1 and leaves 2 in the keyring; the second uses 2,
// and since the keyring refuses the write, 3 goes to the file while the keyring keeps 2.
TEST_F(TokenStoreTest, AKeyringThatRefusesWritesMovesTheCounterToTheFallbackFile) {
  ASSERT_TRUE(rt::block_on(ts::encrypt_token("a")));
  keyring->write_failure = "write refused";
  auto second = rt::block_on(ts::encrypt_token("b"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(counter_of(second.value()), 2u);
  EXPECT_EQ(ts::key_record_from(read_file(key_file()))->counter, 3u);
  EXPECT_EQ(ts::key_record_from(stored_key())->counter, 2u);
  // A fresh process reads the keyring's older counter but continues from the file's.
  ts::forget_key_for_testing();
  keyring->write_failure.reset();
  auto third = rt::block_on(ts::encrypt_token("c"));
  ASSERT_TRUE(third);
  // Going by the keyring alone, this would be 2 again, the counter the second token already used.
  EXPECT_EQ(counter_of(third.value()), 3u);
}

TEST_F(TokenStoreTest, StoringAndLookingUpTokens) {
  const std::string E = "https://auth.example.com";
  // Trailing slashes are dropped before a remote is stored or looked up, so the three spellings
  // used here end in one remote.
  ASSERT_TRUE(rt::block_on(ts::store_user_token({"example.com"}, E + "///", "u1", "first")));
  ASSERT_TRUE(rt::block_on(ts::store_refresh_token(E + "/", "u1", "refresh")));
  ASSERT_TRUE(rt::block_on(ts::store_user_token({"example.com"}, E, "u1", "second")));
  ASSERT_TRUE(rt::block_on(ts::store_user_token({"other.org"}, E, "u2", "theirs")));
  auto map = ts::parse_token_map(read_file(tokens())).value();
  ASSERT_EQ(map.remotes.size(), 1u);
  EXPECT_EQ(map.remotes[0].remote, E);
  ASSERT_EQ(map.remotes[0].token.size(), 2u);
  // Storing "second" replaced the access token in place and kept the refresh token saved between
  // the two calls.
  EXPECT_TRUE(map.remotes[0].token[0].refresh_token);
  // The remote's own host is added after the domains given, and storing the same domain twice does
  // not list it twice.
  EXPECT_EQ(map.remotes[0].token[0].acceptable_root_domains,
            (std::vector<std::string>{"example.com", "auth.example.com"}));
  EXPECT_EQ(read_file(tokens()).find("second"), std::string::npos);

  // Without a domain, the filter lets a token through whatever its root domains are.
  auto load = [&](std::optional<std::string> domain, std::string url, std::string user) {
    auto filter = domain ? ts::TokenFilter::only_for_recipient_domain(*domain) : ts::TokenFilter::vulnerable_all_tokens();
    return rt::block_on(ts::load_user_token(filter, std::move(url), std::move(user)));
  };
  // A subdomain of a listed root is accepted. The next case ends in the same letters but has no
  // dot before them, so it is refused.
  EXPECT_EQ(load("api.example.com", E + "/", "u1").value(), "second");
  EXPECT_FALSE(load("evilexample.com", E, "u1"));
  EXPECT_EQ(load(std::nullopt, E, "u2").value(), "theirs");
  // The remote is matched as written, so a scheme in capitals finds nothing.
  EXPECT_FALSE(load(std::nullopt, "HTTPS://auth.example.com", "u1"));
  EXPECT_FALSE(load(std::nullopt, "///", ""));
  EXPECT_FALSE(load(std::nullopt, E, ""));
  EXPECT_EQ(rt::block_on(ts::load_identities(E + "/")), (std::vector<std::string>{"u1", "u2"}));

  const std::string before = read_file(tokens());
  // A refresh token is only added to an existing entry; for an unknown user the call fails and
  // creates none.
  auto missing = rt::block_on(ts::store_refresh_token(E, "nobody", "r"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No token stored");
  EXPECT_EQ(read_file(tokens()), before);
}

TEST_F(TokenStoreTest, ATokenWithoutRootDomainsGoesOnlyToItsOwnHost) {
  // Sealing must come before the file is written: it makes the key, and making a key empties the
  // map.
  const std::string sealed = rt::block_on(ts::encrypt_token("hand-written")).value();
  write_tokens("[[remotes]]\nremote = \"https://auth.example.com/" + std::string(32, 'a') +
               "\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"" + sealed + "\"\n");
  const std::string key = "https://auth.example.com/" + std::string(32, 'a');
  EXPECT_EQ(rt::block_on(ts::load_user_token(ts::TokenFilter::only_for_recipient_domain("auth.example.com"), key, "u"))
                .value(),
            "hand-written");
  EXPECT_FALSE(rt::block_on(ts::load_user_token(ts::TokenFilter::only_for_recipient_domain("elsewhere.net"), key, "u")));
}

TEST_F(TokenStoreTest, WritersRereadTheFileAndRefuseOneTheyCannotRead) {
  const std::string E = "https://auth.example.com";
  ASSERT_TRUE(rt::block_on(ts::store_user_token({}, E, "u1", "a")));
  // Another process adds an entry after this one loaded the map: the next writer keeps it.
  auto map = ts::parse_token_map(read_file(tokens())).value();
  // The token "y" is not sealed, which does not matter because it is never opened; only the
  // survival of its entry is checked.
  map.remotes.push_back(ts::RemoteIdentity{"https://other", {ts::IdentityToken{"x", "y", {}, {}}}});
  write_tokens(ts::format_token_map(map).value());
  ASSERT_TRUE(rt::block_on(ts::store_user_token({}, E, "u2", "b")));
  EXPECT_EQ(ts::parse_token_map(read_file(tokens())).value().remotes.size(), 2u);

  // Unparsable: readers see nothing, and the next writer writes its map over it.
  write_tokens("not toml [");
  // With the loaded map dropped, u1 and u2 are gone from memory as well, so u3 alone is expected
  // below.
  ts::forget_token_map_for_testing();
  EXPECT_TRUE(rt::block_on(ts::load_identities(E)).empty());
  ASSERT_TRUE(rt::block_on(ts::store_user_token({}, E, "u3", "c")));
  EXPECT_EQ(rt::block_on(ts::load_identities(E)), (std::vector<std::string>{"u3"}));

  // Present but unreadable: the writer fails and writes nothing.
  fs::remove(tokens());
  // A directory in the file's place exists but cannot be read as a file, even by root, whom
  // permission bits would not stop.
  fs::create_directory(tokens());
  auto refused = rt::block_on(ts::store_user_token({}, E, "u4", "d"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to load token map")) << refused.error().message();
  EXPECT_TRUE(fs::is_directory(tokens()));
}

TEST_F(TokenStoreTest, SignOutRemovesWhatItNames) {
  const std::string E = "https://auth.example.com";
  const std::string R = E + "/" + std::string(32, 'b');
  auto setup = [&] {
    write_tokens("remotes = []\n");
    ts::forget_token_map_for_testing();
    for (const auto& [key, user] : std::vector<std::pair<std::string, std::string>>{
             {E, "u1"}, {E, "u2"}, {R, "u1"}, {E + "/zorq-x", "u1"}, {"https://other", "u1"}})
      ASSERT_TRUE(rt::block_on(ts::store_user_token({}, key, user, "t")));
  };
  // Lists the file's contents as "remote user" in file order. A remote left without tokens does
  // not show up here.
  auto keys = [&] {
    std::vector<std::string> out;
    // The map is copied out first; a range-for over a member of the temporary result would outlive
    // that result.
    const ts::TokenMap map = ts::parse_token_map(read_file(tokens())).value();
    for (const auto& r : map.remotes)
      for (const auto& t : r.token) out.push_back(r.remote + " " + t.user_id);
    return out;
  };
  // Without a user or resource, everything at the URL and beneath it goes. With a user, only that
  // user's tokens go, beneath the URL too, so u2 stays. With a resource, only the entry for URL
  // plus resource goes, and the same user's other tokens stay.
  struct Case {
    std::string url, user, resource;
    std::vector<std::string> left;
  } cases[] = {
      {E + "/", "", "", {"https://other u1"}},
      {E, "u1", "", {E + " u2", "https://other u1"}},
      {E, "u1", std::string(32, 'b'), {E + " u1", E + " u2", E + "/zorq-x u1", "https://other u1"}},
  };
  for (const auto& c : cases) {
    setup();
    EXPECT_TRUE(rt::block_on(ts::remove_tokens(c.url, c.user, c.resource)).value());
    EXPECT_EQ(keys(), c.left);
  }
  // Nothing to remove: the file is not rewritten.
  setup();
  // The time is compared as well as the text, since rewriting the same bytes would pass a check of
  // the contents alone.
  const auto written = fs::last_write_time(tokens());
  const std::string before = read_file(tokens());
  EXPECT_FALSE(rt::block_on(ts::remove_tokens("https://nowhere", "", "")).value());
  EXPECT_EQ(read_file(tokens()), before);
  EXPECT_EQ(fs::last_write_time(tokens()), written);
}

TEST_F(TokenStoreTest, UserInformationOfAStoredToken) {
  auto seg = [](std::string_view s) { return drav_credential::util::base64_encode(s, Base64Alphabet::UrlNoPad); };
  // The third segment is just "s", so the claims are read without checking the signature.
  const std::string jwt = seg(R"({"alg":"HS256"})") + "." +
                          seg(R"({"iss":"i","sub":"u1","name":"Ada","exp":5,"aud":"nowhere.invalid"})") + ".s";
  ASSERT_TRUE(rt::block_on(ts::store_user_token({"nowhere.invalid"}, "https://auth.example.com", "u1", jwt)));
  auto info = rt::block_on(drav_credential::jwt::user_info("https://auth.example.com//", "u1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Ada");
  // The exp claim counts seconds, so 5 becomes 5000 ms. That moment is long past, yet the
  // information is still returned.
  EXPECT_EQ(info->expires_at_ms, 5000u);
  EXPECT_EQ(info->token, jwt);
  EXPECT_FALSE(rt::block_on(drav_credential::jwt::user_info("https://auth.example.com", "")));
}

}  // namespace
