// The token map file: what we write reads back the same here and in an independent TOML reader
// (Python's tomllib), what others may write reads as the map it means, and the key rules that
// decide which entries belong to an endpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "drav_credential/token_store/token_map.h"
#include "drav_test/temp_dir.h"

namespace {

using namespace drav_credential::token_store;
using nlohmann::json;

// 32 hex digits in both letter cases; the key tests below rely on that exact length.
const std::string kHex = "0123456789abcdef0123456789ABCDEF";

// Maps of growing difficulty, numbered 0 to 3: an empty one, a single token, several remotes, and
// texts that need escaping. A new case also needs the loop bound in the round-trip test raised.
TokenMap sample(int which) {
  switch (which) {
    case 0:
      return TokenMap{};
    case 1:
      return TokenMap{{RemoteIdentity{"https://auth.example.com", {IdentityToken{"u1", "c2VhbGVk", {"example.com"}, {}}}}}};
    case 2:
      // Mixes a token with a refresh token and one without, an empty domain list, and a remote
      // that holds no tokens.
      return TokenMap{{RemoteIdentity{"https://auth.example.com",
                                      {IdentityToken{"u1", "AAAA", {}, std::string("UkVGUkVTSA==")},
                                       IdentityToken{"u2", "BBBB", {"a", "b.c"}, {}}}},
                       RemoteIdentity{"https://auth.example.com/" + kHex, {IdentityToken{"u1", "CCCC", {"x"}, {}}}},
                       RemoteIdentity{"https://other", {}}}};
    // The last field is a refresh token that is present but empty, which must not read back as
    // absent.
    default:
      // Texts that need escaping in TOML.
      return TokenMap{{RemoteIdentity{"https://h/\"q\"\\back\ttab\x01\x7f\nline\b\f",
                                      {IdentityToken{"Ünïcødé 用户", "x", {"\"", ""}, std::string("")}}}}};
  }
}

// Builds what another reader should see in the file. The key names are spelled out here and not
// taken from the formatter, so a renamed key shows up as a difference.
json as_json(const TokenMap& map) {
  json remotes = json::array();
  for (const auto& r : map.remotes) {
    // Starts as an explicit array because a default json value is null, which would not equal the
    // [] read from a remote without tokens.
    json tokens = json::array();
    for (const auto& t : r.token) {
      json token = {{"user_id", t.user_id}, {"token", t.token}, {"acceptable_root_domains", t.acceptable_root_domains}};
      // TOML has no null, so an absent refresh token means no key at all.
      if (t.refresh_token) token["refresh_token"] = *t.refresh_token;
      tokens.push_back(token);
    }
    remotes.push_back({{"remote", r.remote}, {"token", tokens}});
  }
  return {{"remotes", remotes}};
}

TEST(TokenMapFile, WrittenMapsReadBackHereAndInAnIndependentReader) {
  drav_test::TempDir dir("token-map");
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    const TokenMap map = sample(which);
    auto text = format_token_map(map);
    ASSERT_TRUE(text);
    auto back = parse_token_map(text.value());
    ASSERT_TRUE(back) << back.error();
    // Compares the maps and not the texts, so this holds whatever layout the formatter picks.
    EXPECT_EQ(back.value(), map);

    const auto file = dir.path() / ("tokens" + std::to_string(which) + ".toml");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // Python opens it.
    std::ofstream(file, std::ios::binary) << text.value();
    auto peer = drav_credential_test::run_child(
        {"/usr/bin/python3", "-c",
         "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", file.string()},
        {});
    ASSERT_EQ(peer.exit_code, 0) << text.value();
    // Comparing json objects ignores the order of their keys; the order is checked by the next
    // test.
    EXPECT_EQ(json::parse(peer.out), as_json(map)) << text.value();
  }
}

TEST(TokenMapFile, KeysAreWrittenInRecordOrder) {
  auto text = format_token_map(sample(2)).value();
  // Finds the first occurrence, so the order is judged on the first token, the one in sample(2)
  // that has an empty domain list and a refresh token.
  const auto pos = [&](std::string_view s) { return text.find(s); };
  EXPECT_LT(pos("remote = "), pos("[[remotes.token]]"));
  EXPECT_LT(pos("user_id = \"u1\""), pos("token = \"AAAA\""));
  EXPECT_LT(pos("token = \"AAAA\""), pos("acceptable_root_domains = []"));
  EXPECT_LT(pos("acceptable_root_domains = []"), pos("refresh_token = "));
  // Searches from the second user onward: no later token has a refresh token, so the key must not
  // turn up again.
  EXPECT_EQ(text.find("refresh_token", pos("user_id = \"u2\"")), std::string::npos);
  // The key is written even for an empty map, because a text without "remotes" is refused on
  // reading.
  EXPECT_EQ(format_token_map(TokenMap{}).value(), "remotes = []\n");
}

// Unknown keys are passed over both at the top and inside a remote. A token without
// acceptable_root_domains gets an empty list, and one without refresh_token gets none.
TEST(TokenMapFile, ReadsWhatOtherWritersMayWrite) {
  auto map = parse_token_map(R"(
extra = 1
[[remotes]]
remote = "E"
comment = "ignored"
[[remotes.token]]
user_id = "u"
token = "t"
)");
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map.value().remotes.size(), 1u);
  EXPECT_TRUE(map.value().remotes[0].token[0].acceptable_root_domains.empty());
  EXPECT_FALSE(map.value().remotes[0].token[0].refresh_token);
  EXPECT_TRUE(parse_token_map("remotes = []").value().remotes.empty());
}

// Files written before the short escapes hold \u0008 and \u000C: they read as they did, and are
// written again with the short escapes.
TEST(TokenMapFile, FilesWrittenWithTheLongEscapesReadBackTheSame) {
  // The doubled backslashes put the escapes themselves into the TOML text, so it is the parser
  // that turns them into control characters.
  auto map = parse_token_map(
      "[[remotes]]\nremote = \"E\\u0008\\u000C\\u0001\"\n\n[[remotes.token]]\nuser_id = \"u\\u0008\"\n"
      "token = \"t\"\nacceptable_root_domains = []\n");
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map.value().remotes.size(), 1u);
  EXPECT_EQ(map.value().remotes[0].remote, "E\b\f\x01");
  EXPECT_EQ(map.value().remotes[0].token[0].user_id, "u\b");
  const std::string text = format_token_map(map.value()).value();
  // TOML has short forms for backspace and form feed but none for U+0001, which therefore keeps
  // its long escape.
  EXPECT_NE(text.find("remote = \"E\\b\\f\\u0001\""), std::string::npos) << text;
  EXPECT_EQ(parse_token_map(text).value(), map.value());
}

// Most cases leave out or mistype a single thing; where "remote" is the subject, an empty token
// list is supplied so that a missing "token" is not the reason for the refusal.
TEST(TokenMapFile, RefusesTextThatIsNotAMap) {
  const char* cases[] = {
      "",                                                              // "remotes" is required
      "[[remotes]]\ntoken = []\n",                                     // no "remote"
      "[[remotes]]\nremote = \"E\"\n",                                 // no "token"
      "[[remotes]]\nremote = \"E\"\n[[remotes.token]]\ntoken = \"t\"", // no "user_id"
      "[[remotes]]\nremote = \"E\"\n[[remotes.token]]\nuser_id = \"u\"",  // no "token"
      "[[remotes]]\nremote = \"E\"\nremote = \"F\"\ntoken = []",           // a key given twice
      "remotes = 3",
      "[[remotes]]\nremote = 1\ntoken = []",
      "[[remotes]]\nremote = \"E\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\nacceptable_root_domains = [1]",
      "remotes = [",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_token_map(text)) << text;
}

// A key belongs to an endpoint if it equals the URL or adds a slash and then either exactly 32 hex
// digits or a text starting with "zorq-". So 31 or 33 digits fail, as does a "g" among them, while
// "zorq-" with nothing after it passes. The URL is taken literally: a trailing slash on it breaks
// the match.
TEST(TokenMapKeys, EntriesOfAnEndpoint) {
  const std::string E = "https://auth.example.com";
  struct Case {
    std::string key, url;
    bool expected;
  } cases[] = {
      {E, E, true},
      {E + "/" + kHex, E, true},
      {E + "/" + kHex.substr(1), E, false},
      {E + "/" + kHex + "0", E, false},
      {E + "/0123456789abcdef0123456789abcdeg", E, false},
      {E + "/zorq-", E, true},
      {E + "/zorq-x/y", E, true},
      {E + "/zorq", E, false},
      {E + "x/" + kHex, E, false},
      {E + "/" + kHex, E + "/", false},
      {E + "/other", E, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_entry_for_auth_url(c.key, c.url), c.expected) << c.key << " " << c.url;
}

// Splits off a resource only where it ends the key. A "zorq-" resource may contain slashes, as in
// "zorq-b/c", but if the last segment is 32 hex digits, that segment alone is the resource and an
// earlier "zorq-x" stays with the remote. A trailing slash, or a key without a scheme, prevents
// the split.
TEST(TokenMapKeys, SplitIntoEndpointAndResource) {
  const std::string E = "https://auth.example.com:8443/base";
  struct Case {
    std::string key, remote, resource;
  } cases[] = {
      {E, E, ""},
      {E + "/" + kHex, E, kHex},
      {E + "/a/zorq-b/c", E + "/a", "zorq-b/c"},
      {E + "/zorq-x/" + kHex, E + "/zorq-x", kHex},
      {E + "/" + kHex + "/", E + "/" + kHex + "/", ""},
      {"no scheme/" + kHex, "no scheme/" + kHex, ""},
      // A query after the path: the resource does not end the text, so nothing is split.
      {E + "/" + kHex + "?q=1", E + "/" + kHex + "?q=1", ""},
      {E + "/zorq-a#frag", E + "/zorq-a#frag", ""},
  };
  for (const auto& c : cases) {
    // An unsplit key comes back whole as the remote with an empty resource, so no part of the key
    // is lost.
    auto [remote, resource] = split_remote_resource(c.key);
    EXPECT_EQ(remote, c.remote) << c.key;
    EXPECT_EQ(resource, c.resource) << c.key;
  }
}

}  // namespace
