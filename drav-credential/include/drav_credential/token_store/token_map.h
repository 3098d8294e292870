#pragma once
// The contents of "tokens.toml": for every key (an authentication endpoint, or an endpoint and
// a resource) the identities signed in there, each with its sealed token, the root domains the
// token may be sent to and an optional sealed refresh token. Entries and identities keep the
// order in which they were added.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drav_base/error/result.h"

namespace drav_credential::token_store {

struct IdentityToken {
  std::string user_id;
  std::string token;  // sealed
  std::vector<std::string> acceptable_root_domains;
  std::optional<std::string> refresh_token;  // sealed

  bool operator==(const IdentityToken&) const = default;
};

struct RemoteIdentity {
  std::string remote;  // the key
  std::vector<IdentityToken> token;

  bool operator==(const RemoteIdentity&) const = default;
};

struct TokenMap {
  std::vector<RemoteIdentity> remotes;

  bool operator==(const TokenMap&) const = default;
};

// The pretty TOML text of a map: keys of each table in the order of the records above,
// "acceptable_root_domains" always written, "refresh_token" only when present.
// Fails for a text that is not UTF-8, which TOML cannot hold.
drav_base::Result<std::string, std::string> format_token_map(const TokenMap& map);
// Reads a map; fails with the reader's reason for text that is not TOML or not such a map
// (a required key missing, a value of the wrong type).
drav_base::Result<TokenMap, std::string> parse_token_map(std::string_view text);

// Whether `key` belongs to the endpoint `auth_url`: the endpoint itself, or the endpoint, "/"
// and 32 hexadecimal digits (a repository), or "/" and a resource that begins "zorq-".
bool is_entry_for_auth_url(std::string_view key, std::string_view auth_url);
// Splits a key into its endpoint and its resource (empty when it has none).
std::pair<std::string, std::string> split_remote_resource(std::string_view key);
// The text without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace drav_credential::token_store
