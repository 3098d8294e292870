/*
 * Turns the text of a token into claims and answers questions about them. Decoding splits the
 * token, checks the header, then reads the claims, and the first problem ends it with a reason in
 * words. The issuer and audience it yields form the root domains against which a remote's domain
 * is matched before a token is used there. Nothing here keeps state between calls, and the
 * signature segment is never decoded.
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "drav_base/log/log.h"
#include "drav_credential/jwt.h"
#include "util/base64.h"

namespace drav_credential::jwt {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "drav_credential::jwt";

// Names are compared exactly, so "hs256" or "none" is refused. The match selects no verification;
// it only decides whether the header is acceptable.
constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                          "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// Parses JSON, refusing an object that names one member twice.
drav_base::Result<json, std::string> parse_strict(const std::string& text) {
  // One set of names per object still open, innermost last. `{"a":{"x":1},"b":{"x":2}}` passes
  // because the first inner set is popped before the second begins, while `{"x":1,"x":2}` sets the
  // flag.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // True keeps every parsed value. A repeated name is only noted here and refused after parsing,
    // since the finished value holds one entry per name and no longer shows the repeat.
    return true;
  };
  json value = json::parse(text, track, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, so this test must precede
  // any use of the result.
  if (value.is_discarded()) return drav_base::Err(std::string("invalid JSON"));
  if (duplicate) return drav_base::Err(std::string("duplicate member"));
  return value;
}

drav_base::Result<std::string, std::string> required_string(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return drav_base::Err("missing required claim `" + std::string(name) + "`");
  if (!it->is_string()) return drav_base::Err("invalid type of claim `" + std::string(name) + "`");
  return it->get<std::string>();
}

}  // namespace

// With an empty audience the issuer is still there, so the list is never empty.
std::vector<std::string> JWTUserInfo::acceptable_root_domains() const {
  std::vector<std::string> roots;
  roots.reserve(1 + aud.size());
  roots.push_back(iss);
  roots.insert(roots.end(), aud.begin(), aud.end());
  return roots;
}

std::string display_name(const TokenUserInfo& info) {
  if (!info.preferred_username.empty()) return info.preferred_username;
  if (!info.name.empty()) return info.name;
  return info.sub;
}

drav_base::Result<JWTUserInfo, std::string> insecure_decode_token(std::string_view token) {
  // Splits from the right: in "aa.bb.cc" `last` is 5 and `middle` is 2, giving header "aa" and
  // claims "bb". A dot at position 0 is refused first, because `last - 1` would wrap around and
  // the second search would cover the whole text.
  const std::size_t last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return drav_base::Err(std::string("token has fewer than three segments"));
  const std::size_t middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return drav_base::Err(std::string("token has fewer than three segments"));
  const std::string_view header_text = token.substr(0, middle);
  const std::string_view claims_text = token.substr(middle + 1, last - middle - 1);

  auto header_bytes = util::base64_decode(header_text, util::Base64Alphabet::UrlNoPad);
  if (!header_bytes) return drav_base::Err(std::string("invalid base64 in header"));
  auto header = parse_strict(*header_bytes);
  if (!header) return drav_base::Err("invalid header: " + header.error());
  const json& h = header.value();
  if (!h.is_object() || !h.contains("alg") || !h["alg"].is_string())
    return drav_base::Err(std::string("header names no algorithm"));
  const std::string alg = h["alg"].get<std::string>();
  if (std::find(kAlgorithms.begin(), kAlgorithms.end(), alg) == kAlgorithms.end())
    return drav_base::Err("unknown algorithm " + alg);

  auto claims_bytes = util::base64_decode(claims_text, util::Base64Alphabet::UrlNoPad);
  if (!claims_bytes) return drav_base::Err(std::string("invalid base64 in claims"));
  auto parsed = parse_strict(*claims_bytes);
  if (!parsed) return drav_base::Err("invalid claims: " + parsed.error());
  const json& claims = parsed.value();
  if (!claims.is_object()) return drav_base::Err(std::string("claims are not an object"));

  JWTUserInfo info;
  // These three must be present as strings, but an empty string is accepted; display_name relies
  // on that when it falls back from an empty name to the subject.
  for (auto [field, name] : {std::pair{&info.iss, "iss"}, {&info.sub, "sub"}, {&info.name, "name"}}) {
    auto value = required_string(claims, name);
    if (!value) return drav_base::Err(std::move(value).error());
    *field = std::move(value).value();
  }
  auto exp = claims.find("exp");
  if (exp == claims.end()) return drav_base::Err(std::string("missing required claim `exp`"));
  // A negative number, a fraction such as 1.5 or a quoted number fails here, so the read below
  // needs no conversion.
  if (!exp->is_number_unsigned()) return drav_base::Err(std::string("invalid type of claim `exp`"));
  info.exp = exp->get<std::uint64_t>();
  auto aud = claims.find("aud");
  if (aud == claims.end()) return drav_base::Err(std::string("missing required claim `aud`"));
  // A lone string becomes a list of one entry, so later code handles a single form. An empty array
  // is accepted and leaves the issuer as the only root.
  if (aud->is_string()) {
    info.aud.push_back(aud->get<std::string>());
  } else if (aud->is_array()) {
    for (const json& entry : *aud) {
      if (!entry.is_string()) return drav_base::Err(std::string("invalid type of claim `aud`"));
      info.aud.push_back(entry.get<std::string>());
    }
  } else {
    return drav_base::Err(std::string("invalid type of claim `aud`"));
  }
  // Absent and null both leave the optional unset, but a value of another type fails the whole
  // decode. The same holds for the service account flag below.
  if (auto it = claims.find("preferred_username"); it != claims.end() && !it->is_null()) {
    if (!it->is_string()) return drav_base::Err(std::string("invalid type of claim `preferred_username`"));
    info.preferred_username = it->get<std::string>();
  }
  if (auto it = claims.find("is_service_account"); it != claims.end() && !it->is_null()) {
    if (!it->is_boolean()) return drav_base::Err(std::string("invalid type of claim `is_service_account`"));
    info.is_service_account = it->get<bool>();
  }
  return info;
}

std::optional<TokenUserInfo> user_info_from_token(std::string token) {
  auto claims = insecure_decode_token(token);
  if (!claims) return std::nullopt;
  JWTUserInfo& c = claims.value();
  TokenUserInfo info;
  info.sub = std::move(c.sub);
  info.name = std::move(c.name);
  // The token can be moved only now that decoding, which reads it through a view, is over; the
  // claims own their strings.
  info.token = std::move(token);
  info.preferred_username = c.preferred_username.value_or("");
  // Seconds to milliseconds: 1700000000 becomes 1700000000000.
  info.expires_at_ms = c.exp * 1000;
  info.is_service_account = c.is_service_account.value_or(false);
  return info;
}

bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (domain == root) return true;
    // Every domain ends with an empty root, so without this skip an empty one would go on to
    // `front()`, which needs a character.
    if (root.empty() || !domain.ends_with(root) || domain.size() == root.size()) continue;
    // For "api.example.com" and root "example.com" the character at 15 - 11 - 1 = 3 is the dot, so
    // it matches; "badexample.com" has "d" there and does not. Root ".example.com" admits
    // "api.example.com" but not "example.com" itself.
    if (root.front() == '.' || domain[domain.size() - root.size() - 1] == '.') return true;
  }
  return false;
}

drav_base::Result<void, JwtUsageError> verify_jwt_usage_for_remote(const JWTUserInfo& claims,
                                                                   std::string_view remote_domain) {
  const std::vector<std::string> roots = claims.acceptable_root_domains();
  if (domain_in_root_domains(remote_domain, roots)) return {};
  // The list is built only when debug logging is on; the refusal below is returned either way.
  if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < roots.size(); ++i) list += (i ? ", " : "") + drav_base::error::debug_quote(roots[i]);
    list += "]";
    drav_base::log::dispatch_log(drav_base::log::DravLogLevel::Debug, kTarget,
                                 "JWT acceptable domains '" + list + "' does not contain '" +
                                     std::string(remote_domain) + "' - forbidding JWT leak");
  }
  return drav_base::Err(JwtUsageError::internal("JWT 'aud' does not specify remote domain '" +
                                                std::string(remote_domain) + "'"));
}

}  // namespace drav_credential::jwt
