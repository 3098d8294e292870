#pragma once
// The claims of the tokens the library keeps, read without verifying signatures: the library
// holds no key, and the services verify every token they receive. The claims only decide
// where the library sends its own token (the token's acceptable root domains) and fill in
// names and expiry for display; they are never taken as proof of identity or of a right.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"

namespace drav_credential::jwt {

struct JWTUserInfo {
  std::string iss;
  std::string sub;
  std::string name;
  std::optional<std::string> preferred_username;
  std::optional<bool> is_service_account;
  std::uint64_t exp = 0;  // seconds since the Unix epoch
  std::vector<std::string> aud;

  // The issuer, then every audience entry.
  std::vector<std::string> acceptable_root_domains() const;
};

// The user a token names.
struct TokenUserInfo {
  std::string sub;
  std::string name;
  std::string token;
  std::string preferred_username;  // empty when the token has none
  std::uint64_t expires_at_ms = 0;
  bool is_service_account = false;
};

// preferred_username when not empty, else name when not empty, else sub.
std::string display_name(const TokenUserInfo& info);

// Decodes a compact JWT: a header naming a known signing algorithm, base64url segments without
// padding, and claims holding every required member with its type (no member twice). Fails
// with the decoder's reason; expiry is not checked.
drav_base::Result<JWTUserInfo, std::string> insecure_decode_token(std::string_view token);
// None whenever the token does not decode.
std::optional<TokenUserInfo> user_info_from_token(std::string token);

// Whether `domain` lies within one of the roots: equal to it, or ending with it at a label
// boundary (right after a ".", or the root itself begins with ".").
bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& roots);

using JwtUsageError = drav_error_set::ErrorSet<>;
// Refuses to send a token to a remote whose domain lies outside the token's root domains.
drav_base::Result<void, JwtUsageError> verify_jwt_usage_for_remote(const JWTUserInfo& claims,
                                                                   std::string_view remote_domain);

// The user of the token stored for the endpoint and identity, whatever its root domains; none
// when there is no such token or it cannot be opened or read.
drav_base::runtime::Task<std::optional<TokenUserInfo>> user_info(std::string auth_url, std::string user_id);

}  // namespace drav_credential::jwt
