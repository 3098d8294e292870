#pragma once
// The token store: for one user of the machine, the tokens the library obtained, in
// "tokens.toml" of the token store directory ($DRAV_AUTH_PATH when set and not empty, else
// the library's data directory). Every process of the user shares the file; each process
// keeps one in-memory copy, read once by lookups and reread by every writer.
//
// Locks, always taken in this order: the key cache (encryption.h), the in-memory copy, the
// file lock "tokens.toml.lock", the fallback key file's lock. Lookups release the in-memory
// copy before they open a token.
//
// Tokens are never stored in clear: they are sealed with the token encryption key
// (encryption.h). The file is replaced through a temporary owner-only file and a rename while
// its lock is held, so a crash or a full disk never loses the sign-ins it held.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/fs/lock.h"
#include "drav_base/runtime/task.h"
#include "drav_credential/token_store/token_map.h"
#include "drav_error_set/error_set.h"

namespace drav_credential::token_store {

// TokenNotFound ("No token stored") or an internal error with its context.
using TokenStoreError = drav_error_set::ErrorSet<drav_base::error::TokenNotFound>;
template <class T>
using TokenStoreResult = drav_base::Result<T, TokenStoreError>;
template <class T>
using TokenStoreTask = drav_base::runtime::Task<TokenStoreResult<T>>;

// ---- places and locks ---------------------------------------------------------------------

// With `create`, the directory is made (with its parents) when missing.
TokenStoreResult<std::filesystem::path> base_path(bool create);
TokenStoreResult<std::filesystem::path> token_map_path(bool create);
// The cross-process lock of a store file ("<name>.lock" beside it), waited for on the
// blocking pool.
TokenStoreTask<drav_base::fs::lock::FSLock> lock_store_file(std::filesystem::path path);
TokenStoreTask<drav_base::fs::lock::FSLock> lock_token_map();

// ---- lookups ------------------------------------------------------------------------------

// Which stored tokens a lookup may return.
struct TokenFilter {
  // Only tokens whose root domains admit this domain (the host that will receive the token).
  static TokenFilter only_for_recipient_domain(std::string domain) { return TokenFilter{std::move(domain)}; }
  // Every token of the identity: for reading a user's own information, never for sending.
  static TokenFilter vulnerable_all_tokens() { return TokenFilter{std::nullopt}; }
  std::optional<std::string> recipient_domain;
};

// The opened user token of `user_id` under the key `auth_url` (trailing "/" removed).
TokenStoreTask<std::string> load_user_token(TokenFilter filter, std::string auth_url, std::string user_id);
// The identities stored under the key (trailing "/" removed), in stored order.
drav_base::runtime::Task<std::vector<std::string>> load_identities(std::string key);

// Whether the file holds any sealed token (reread under both locks); an unreadable file counts
// as holding some.
TokenStoreTask<bool> holds_sealed_tokens();

// ---- writers ------------------------------------------------------------------------------

// Seals and stores the user token of `user_id` under the key (trailing "/" removed), with the
// given root domains and the key's own domain. An identity stored again keeps its refresh
// token.
TokenStoreTask<void> store_user_token(std::vector<std::string> root_domains, std::string auth_url,
                                      std::string user_id, std::string token);
// Seals and stores the refresh token of an identity already stored under the key.
TokenStoreTask<void> store_refresh_token(std::string auth_url, std::string user_id, std::string refresh_token);
// Writes an empty map; the key stays.
TokenStoreTask<void> reset_tokens();

// Removes sign-ins of an endpoint (trailing "/" removed): without a user, every entry of the
// endpoint; with a user and no resource, that user from every entry of the endpoint; with both,
// that user from the one entry endpoint/resource. An entry left without identities goes. The
// file is written only when something was removed; true then.
TokenStoreTask<bool> remove_tokens(std::string auth_url, std::string user_id, std::string resource);

// One stored identity, as the listing shows it.
struct StoredIdentity {
  std::string remote;
  std::string resource;
  std::string user_id;
  std::string sealed_token;
  std::vector<std::string> acceptable_root_domains;
};
// Every stored identity in file order, with the file reread under both locks.
TokenStoreTask<std::vector<StoredIdentity>> load_all_identities();

}  // namespace drav_credential::token_store
