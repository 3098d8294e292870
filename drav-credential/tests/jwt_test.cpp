// Token claims: which tokens decode and what they say, and the domain rule that decides where
// a token may be sent.
#include <gtest/gtest.h>

#include "drav_credential/jwt.h"
#include "drav_credential/util/url.h"
#include "util/base64.h"

namespace {

using namespace drav_credential::jwt;
using drav_credential::util::Base64Alphabet;
using drav_credential::util::base64_encode;

// A compact JWT carries its segments in the URL alphabet without padding; a claims segment with
// "==" added is one of the refused cases further down.
std::string segment(std::string_view json) { return base64_encode(json, Base64Alphabet::UrlNoPad); }

// Header and claims are encoded here, but the signature is appended as given, so a test can pass
// text that is not base64 at all.
std::string token(std::string_view claims, std::string_view header = R"({"alg":"RS256","typ":"JWT"})",
                  std::string_view signature = "c2ln") {
  return segment(header) + "." + segment(claims) + "." + std::string(signature);
}

// Holds more than the required members: "aud" as an array and an "extra" object that the decoder
// has to pass over. Several tests share it, so changing the issuer or an audience also changes the
// expected root domains.
const std::string kClaims =
    R"({"iss":"example.com","sub":"user-1","name":"Ada","exp":1700000000,"aud":["api.example.org","x.test"],"extra":{"a":1}})";

// The expiry of 1700000000 lies in the past, and the token must decode all the same: reading
// claims is kept apart from judging whether the token is still good.
TEST(TokenClaims, ReadWithoutVerifyingAndWithoutCheckingExpiry) {
  // "!" is outside the base64url alphabet, so this signature cannot even be decoded; the claims
  // have to come through regardless.
  auto info = user_info_from_token(token(kClaims, R"({"alg":"EdDSA"})", "garbage!!"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sub, "user-1");
  EXPECT_EQ(info->name, "Ada");
  // The optional members are absent from kClaims and read as an empty name and false, not as a
  // failure.
  EXPECT_EQ(info->preferred_username, "");
  EXPECT_FALSE(info->is_service_account);
  // "exp" counts seconds and the field milliseconds: 1700000000 becomes 1700000000000, which needs
  // more than 32 bits.
  EXPECT_EQ(info->expires_at_ms, 1700000000000u);
  EXPECT_EQ(display_name(*info), "Ada");

  auto claims = insecure_decode_token(token(kClaims));
  ASSERT_TRUE(claims);
  // The order is part of the check: the issuer comes first, then the audiences as the token lists
  // them.
  EXPECT_EQ(claims.value().acceptable_root_domains(),
            (std::vector<std::string>{"example.com", "api.example.org", "x.test"}));
  // "aud" may also be a bare string, which counts as a list of one entry after the issuer.
  auto single = insecure_decode_token(token(R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":"a"})"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single.value().acceptable_root_domains(), (std::vector<std::string>{"i", "a"}));
}

TEST(TokenClaims, DisplayNamePrefersUserNameThenNameThenId) {
  // The second case gives both optional members as null, which must read like absent ones, so the
  // name "n" is shown. The third has an empty name, which falls through to the subject "s".
  struct Case {
    std::string claims, expected;
  } cases[] = {
      {R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":"a","preferred_username":"ada","is_service_account":true})", "ada"},
      {R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":"a","preferred_username":null,"is_service_account":null})", "n"},
      {R"({"iss":"i","sub":"s","name":"","exp":1,"aud":"a"})", "s"},
  };
  for (const auto& c : cases) {
    auto info = user_info_from_token(token(c.claims));
    ASSERT_TRUE(info) << c.claims;
    EXPECT_EQ(display_name(*info), c.expected);
  }
  EXPECT_TRUE(user_info_from_token(token(cases[0].claims))->is_service_account);
}

// Every case must give no user at all, never a partly filled one. A wrong type on an optional
// member (preferred_username as 3) refuses the whole token, although null there is accepted.
TEST(TokenClaims, TokensThatDoNotDecode) {
  const std::string ok = token(kClaims);
  const std::string cases[] = {
      token(R"({"sub":"s","name":"n","exp":1,"aud":"a"})"),               // no iss
      token(R"({"iss":"i","name":"n","exp":1,"aud":"a"})"),               // no sub
      token(R"({"iss":"i","sub":"s","exp":1,"aud":"a"})"),                // no name
      token(R"({"iss":"i","sub":"s","name":"n","aud":"a"})"),             // no exp
      token(R"({"iss":"i","sub":"s","name":"n","exp":1})"),               // no aud
      token(R"({"iss":"i","sub":"s","name":"n","exp":-1,"aud":"a"})"),    // negative exp
      token(R"({"iss":"i","sub":"s","name":"n","exp":1.5,"aud":"a"})"),   // fraction
      token(R"({"iss":"i","sub":"s","name":"n","exp":1e3,"aud":"a"})"),   // exponent
      token(R"({"iss":"i","sub":"s","name":"n","exp":"1","aud":"a"})"),   // string
      token(R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":[1]})"),     // aud entry not a string
      token(R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":"a","sub":"t"})"),  // member twice
      token(R"({"iss":"i","sub":"s","name":"n","exp":1,"aud":"a","preferred_username":3})"),
      token(kClaims, R"({"alg":"none"})"),
      token(kClaims, R"({"typ":"JWT"})"),
      token(kClaims, "not json"),
      segment(R"({"alg":"RS256"})") + "." + segment(kClaims),                  // two segments
      segment(R"({"alg":"RS256"})") + "." + segment(kClaims) + "==.sig",       // padded claims
      segment(R"({"alg":"RS256"})") + ".%%%." + "sig",
      "",
  };
  for (const auto& t : cases) EXPECT_FALSE(user_info_from_token(t)) << t;
  // The control: the same helpers build a token that does decode, so the refusals above come from
  // what each case changes.
  EXPECT_TRUE(user_info_from_token(ok));
}

// A root matches itself or whatever ends in a dot plus the root, which is why "evilexample.com"
// fails. A root written with a leading dot admits subdomains only, an empty root matches only an
// empty domain, and letter case counts. With no roots, nothing matches.
TEST(TokenDomains, DomainLiesWithinRootsAtLabelBoundaries) {
  struct Case {
    std::string domain;
    std::vector<std::string> roots;
    bool expected;
  } cases[] = {
      {"example.com", {"example.com"}, true},
      {"api.example.com", {"example.com"}, true},
      {"evilexample.com", {"example.com"}, false},
      {"example.com.evil.net", {"example.com"}, false},
      {"api.example.com", {".example.com"}, true},
      {"example.com", {".example.com"}, false},
      {"a.b", {"x", "b"}, true},
      {"", {"example.com"}, false},
      {"", {""}, true},
      {"example.com", {""}, false},
      {"example.com", {}, false},
      {"Example.com", {"example.com"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_in_root_domains(c.domain, c.roots), c.expected) << c.domain;
}

TEST(TokenDomains, UsageCheckRefusesARemoteOutsideTheToken) {
  auto claims = insecure_decode_token(token(kClaims)).value();
  // Passes through the issuer "example.com" as a parent domain; the next one equals an audience
  // exactly.
  EXPECT_TRUE(verify_jwt_usage_for_remote(claims, "auth.example.com"));
  EXPECT_TRUE(verify_jwt_usage_for_remote(claims, "x.test"));
  // This name starts with an accepted root but ends in another domain, and only the end counts.
  auto refused = verify_jwt_usage_for_remote(claims, "example.com.evil.net");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "JWT 'aud' does not specify remote domain 'example.com.evil.net'");
}

TEST(TokenDomains, DomainOfAUrl) {
  using drav_credential::util::get_domain_or_empty;
  // Port, path and query are dropped. A URL whose host is an IP address comes back whole instead,
  // and text without a scheme gives an empty string.
  EXPECT_EQ(get_domain_or_empty("https://auth.example.com:8443/x?y"), "auth.example.com");
  EXPECT_EQ(get_domain_or_empty("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080/a");
  EXPECT_EQ(get_domain_or_empty("no scheme"), "");
}

}  // namespace
