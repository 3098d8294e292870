/*
 * Keeps sealed user and refresh tokens in one TOML file shared between processes, with a copy in
 * memory for lookups. Lookups use the copy and read the file only while the copy is empty; writers
 * reread the file, change the map and write it back through change_token_map. The functions here
 * take the cell's semaphore first and the file's lock second, and new code must keep that order or
 * two calls can block each other. Tokens are encrypted before they enter the map and decrypted
 * after they leave it, so neither the copy nor the file holds them in the clear.
 */
#include "drav_credential/token_store/token_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "drav_base/log/log.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/user_dirs.h"
#include "drav_credential/jwt.h"
#include "drav_credential/token_store/encryption.h"
#include "drav_credential/util/url.h"
#include "token_store/process_state.h"
#include "token_store/store_file.h"

namespace drav_credential::token_store {

namespace {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::fs::lock::FSLock;
using drav_error_set::StringError;
constexpr std::string_view kTarget = "drav_credential::token_store";

// The process-wide in-memory copy of the map: empty until a read succeeds.
struct TokenMapCell {
  // One permit, used as a mutex that can stay held across a co_await. It guards `map` among the
  // tasks of this process; the file lock does the same between processes.
  rt::Semaphore lock{1};
  std::optional<TokenMap> map;
};

// Never destroyed: a call the process's exit has not stopped yet may still wait for its lock.
TokenMapCell& token_map_cell() {
  static TokenMapCell* const cell = new TokenMapCell;
  return *cell;
}

void debug(std::string_view text) { DRAV_LOG_DEBUG(kTarget, text); }
void warn(std::string_view text) { DRAV_LOG_WARN(kTarget, text); }

// Why the file could not be read: a missing file and an unparsable one read as "no entries";
// a file that exists but cannot be read stops every writer, which would otherwise write its
// own older copy over entries other processes added.
enum class LoadFailure { Missing, Unreadable, Unparsable };

// Carries the reason beside the error, because callers treat the reasons differently: a reload
// tolerates two of the three, and holds_sealed_tokens singles out Missing.
struct LoadError {
  LoadFailure failure;
  TokenStoreError error;
};

// Takes no lock itself; the callers hold both. The path is asked for without creating the
// directory, which lock_token_map has already done by then.
drav_base::Result<TokenMap, LoadError> load_token_map() {
  auto path = token_map_path(false);
  // With no path nothing is known about the file, so this counts as Unreadable and stops writers.
  if (!path) return Err(LoadError{LoadFailure::Unreadable, std::move(path).error()});
  auto text = read_store_file(path.value());
  if (!text) {
    const ReadFailure& failure = text.error();
    // Both conditions are needed. A file that is not there when opened is Missing; a refused
    // permission at opening, or any error while reading, is Unreadable.
    const bool missing = failure.opening && failure.code == std::errc::no_such_file_or_directory;
    if (failure.opening)
      debug("Failed to load token map file: " + failure.code.message());
    else
      warn("Failed to read token map file in " + path.value().string() + ": " + failure.code.message());
    return Err(LoadError{missing ? LoadFailure::Missing : LoadFailure::Unreadable,
                         TokenStoreError::internal_with_context(failure.code, "Failed to load token map")});
  }
  auto map = parse_token_map(text.value());
  if (!map) {
    warn("Failed to parse token map file in " + path.value().string() + ": " + map.error());
    return Err(LoadError{LoadFailure::Unparsable,
                         TokenStoreError::internal_with_context(StringError{map.error()}, "Failed to load token map")});
  }
  return std::move(map).value();
}

// With the cell and the file lock held: the file's current content into the cell. A missing
// or unparsable file keeps the cell as it is; an unreadable one fails.
TokenStoreResult<void> reload_token_map(std::optional<TokenMap>& slot) {
  auto loaded = load_token_map();
  if (loaded) {
    slot = std::move(loaded).value();
    return {};
  }
  if (loaded.error().failure == LoadFailure::Unreadable) return Err(std::move(loaded.error().error));
  return {};
}

// The caller holds the file lock. The whole text is built before the file is touched, so a map
// that cannot be formatted leaves the stored one unchanged.
TokenStoreResult<void> store_token_map(const TokenMap& map) {
  auto text = format_token_map(map);
  if (!text) {
    warn("Failed to store token map: " + text.error());
    return Err(TokenStoreError::internal_with_context(StringError{text.error()}, "Failed to store token map"));
  }
  auto path = token_map_path(true);
  if (!path) return Err(std::move(path).error());
  if (std::error_code code = replace_store_file(path.value(), text.value())) {
    warn("Failed to store token map: " + code.message());
    return Err(TokenStoreError::internal_with_context(code, "Failed to store token map"));
  }
  return {};
}

// With the cell held: reads the file once when nothing is loaded yet; failures leave the cell
// empty, and the lookup sees no entries.
rt::Task<void> load_on_demand(TokenMapCell& cell) {
  // A loaded map is used without looking at the file again, so entries added by other processes
  // stay unseen until a writer or load_all_identities rereads it.
  if (cell.map) co_return;
  auto pending_1 = lock_token_map();
  auto lock = co_await std::move(pending_1);
  // The cell stays empty after a failure, so the next lookup tries again.
  if (!lock) co_return;
  auto loaded = load_token_map();
  if (loaded) cell.map = std::move(loaded).value();
}

// Exact comparison, first match wins; the key must already be trimmed. The pointer leads into the
// map, so it may be used only while the cell is held.
const RemoteIdentity* find_entry(const TokenMap& map, std::string_view key) {
  for (const RemoteIdentity& entry : map.remotes)
    if (entry.remote == key) return &entry;
  return nullptr;
}

// A token without root domains may go only to its own key's host: an entry written by hand or
// by another writer must not release its token to any domain.
bool admits(const TokenFilter& filter, const RemoteIdentity& entry, const IdentityToken& token) {
  // No recipient given means no restriction by domain.
  if (!filter.recipient_domain) return true;
  if (!token.acceptable_root_domains.empty())
    return jwt::domain_in_root_domains(*filter.recipient_domain, token.acceptable_root_domains);
  // The resource is cut off before the host is taken. For a key whose host is an IP address this
  // is the URL's whole text, and for one that does not parse it is empty.
  const std::string own = util::get_domain_or_empty(split_remote_resource(entry.remote).first);
  return jwt::domain_in_root_domains(*filter.recipient_domain, {own});
}

// Callers keep the returned permit in a local for as long as they use `cell.map`.
rt::Task<std::optional<rt::Semaphore::Permit>> hold(TokenMapCell& cell) { co_return co_await cell.lock.acquire(); }

}  // namespace

// Does not take the cell's lock, so no other store call may be running. The next lookup reads the
// file again.
void forget_token_map_for_testing() { token_map_cell().map.reset(); }

// ---- places and locks ---------------------------------------------------------------------

TokenStoreResult<fs::path> base_path(bool create) {
  fs::path base;
  // A variable that is set but empty counts as unset and falls through to the library's data
  // directory.
  if (const char* env = std::getenv("DRAV_AUTH_PATH"); env && *env) {
    base = env;
  } else {
    auto dirs = drav_base::directories::library_directories();
    if (!dirs) return Err(TokenStoreError::internal("Failed to find base path"));
    base = dirs->data_dir;
  }
  // A directory that already exists is no error. Callers that pass false get the path without any
  // check that it exists.
  if (create) {
    std::error_code code;
    fs::create_directories(base, code);
    if (code) {
      warn("Failed to find base path: " + code.message());
      return Err(TokenStoreError::internal_with_context(code, "Failed to find base path"));
    }
  }
  return base;
}

// Builds the path only; the file itself is neither created nor checked.
TokenStoreResult<fs::path> token_map_path(bool create) {
  auto base = base_path(create);
  if (!base) return Err(std::move(base).error());
  return base.value() / "tokens.toml";
}

// Turns the lock's exceptions into an error result, so callers handle failure one way. The path is
// taken by value because the coroutine can outlive the caller's argument.
TokenStoreTask<FSLock> lock_store_file(fs::path path) {
  auto waiting = drav_base::fs::lock::lock_file(std::move(path));
  std::optional<FSLock> lock;
  std::optional<TokenStoreError> failure;
  try {
    // The lock has no empty state to start from here, so it is held in an optional and moved out
    // once the try block is done.
    lock.emplace(co_await std::move(waiting));
  } catch (const drav_base::fs::lock::LockError& e) {
    warn(std::string("Failed to lock store file: ") + e.what());
    failure.emplace(TokenStoreError::internal_with_context(StringError{e.what()}, "Failed to lock store file"));
  } catch (const std::exception& e) {
    failure.emplace(TokenStoreError::internal_with_context(StringError{e.what()}, "Failed to lock store file"));
  }
  if (failure) co_return Err(std::move(*failure));
  co_return std::move(*lock);
}

// Creates the store's directory first, so locking works before anything has been stored.
TokenStoreTask<FSLock> lock_token_map() {
  auto path = token_map_path(true);
  if (!path) co_return Err(std::move(path).error());
  auto pending_2 = lock_store_file(std::move(path).value());
  co_return co_await std::move(pending_2);
}

// ---- lookups ------------------------------------------------------------------------------

TokenStoreTask<std::string> load_user_token(TokenFilter filter, std::string auth_url, std::string user_id) {
  const std::string key(trim_trailing_slashes(auth_url));
  // Also reached by a URL made of slashes alone, since trimming leaves nothing of it.
  if (key.empty()) {
    debug("Load user token failed, no auth endpoint provided");
    co_return Err(TokenStoreError(drav_base::error::TokenNotFound{}));
  }
  if (user_id.empty()) {
    debug("Load user token failed, no identity");
    co_return Err(TokenStoreError(drav_base::error::TokenNotFound{}));
  }
  // The sealed text is copied out of the map, so the permit can go at the end of the inner block
  // and other calls need not wait for the decryption.
  std::optional<std::string> sealed;
  {
    TokenMapCell& cell = token_map_cell();
    auto pending_3 = hold(cell);
    auto permit = co_await std::move(pending_3);
    auto pending_4 = load_on_demand(cell);
    co_await std::move(pending_4);
    if (cell.map) {
      if (const RemoteIdentity* entry = find_entry(*cell.map, key)) {
        for (const IdentityToken& token : entry->token) {
          // A token the filter refuses does not end the search; a later one of the same user may
          // still be admitted.
          if (token.user_id == user_id && admits(filter, *entry, token)) {
            sealed = token.token;
            break;
          }
        }
      }
    }
  }
  if (!sealed) co_return Err(TokenStoreError(drav_base::error::TokenNotFound{}));
  auto pending_5 = decrypt_token(std::move(*sealed));
  co_return co_await std::move(pending_5);
}

// Failures to lock or read look like an unknown key: the list is empty. load_all_identities
// reports them instead.
rt::Task<std::vector<std::string>> load_identities(std::string key) {
  const std::string trimmed(trim_trailing_slashes(key));
  TokenMapCell& cell = token_map_cell();
  auto pending_6 = hold(cell);
  auto permit = co_await std::move(pending_6);
  auto pending_7 = load_on_demand(cell);
  co_await std::move(pending_7);
  std::vector<std::string> users;
  if (cell.map)
    if (const RemoteIdentity* entry = find_entry(*cell.map, trimmed))
      for (const IdentityToken& token : entry->token) users.push_back(token.user_id);
  co_return users;
}

TokenStoreTask<bool> holds_sealed_tokens() {
  TokenMapCell& cell = token_map_cell();
  auto pending_8 = hold(cell);
  auto permit = co_await std::move(pending_8);
  auto pending_9 = lock_token_map();
  auto lock = co_await std::move(pending_9);
  if (!lock) co_return Err(std::move(lock).error());
  // Read into a local, not into the cell: the answer describes the file as it is now, and the copy
  // in memory is left alone.
  auto loaded = load_token_map();
  // A missing file surely holds no tokens. For one that cannot be read or parsed the answer is
  // true, since tokens in it cannot be ruled out.
  if (!loaded) co_return loaded.error().failure != LoadFailure::Missing;
  // Entries with an empty token list do not count.
  for (const RemoteIdentity& entry : loaded.value().remotes)
    if (!entry.token.empty()) co_return true;
  co_return false;
}

// ---- writers ------------------------------------------------------------------------------

namespace {

// Runs `change` on the reread map under both locks, and writes the map when it says so.
template <class Change>
TokenStoreTask<bool> change_token_map(Change change) {
  // Both locks stay held from the reread to the write. Released in between, another process could
  // add an entry that this write would then overwrite.
  TokenMapCell& cell = token_map_cell();
  auto pending_10 = hold(cell);
  auto permit = co_await std::move(pending_10);
  auto pending_11 = lock_token_map();
  auto lock = co_await std::move(pending_11);
  if (!lock) co_return Err(std::move(lock).error());
  if (auto reloaded = reload_token_map(cell.map); !reloaded) co_return Err(std::move(reloaded).error());
  auto changed = change(cell.map);
  // The callback has three outcomes: an error gives up, false means there is nothing to write, and
  // true means the map must be stored.
  if (!changed) co_return Err(std::move(changed).error());
  if (!changed.value()) co_return false;
  // Guards the dereference below; a callback that returns true must leave a map in the slot.
  if (!cell.map) {
    debug("Unexpected, no token map to store to file");
    co_return Err(TokenStoreError::internal("Failed to store token map"));
  }
  auto stored = store_token_map(*cell.map);
  if (!stored) co_return Err(std::move(stored).error());
  co_return true;
}

// Keeps the error and drops the flag. The two store functions lose nothing by it, as their
// callbacks return true or an error, never false.
TokenStoreTask<void> discard_flag(TokenStoreTask<bool> task) {
  auto done = co_await std::move(task);
  if (!done) co_return Err(std::move(done).error());
  co_return TokenStoreResult<void>{};
}

}  // namespace

// Adds or replaces one user's token under the trimmed URL. Repeating the call for the same user
// replaces the token instead of adding a second one.
TokenStoreTask<void> store_user_token(std::vector<std::string> root_domains, std::string auth_url,
                                      std::string user_id, std::string token) {
  std::string key(trim_trailing_slashes(auth_url));
  // The key's own domain joins the caller's list, so the stored list is never empty and admits
  // decides by it. If the key does not parse, an empty string is added.
  root_domains.push_back(util::get_domain_or_empty(key));
  // Encrypting comes before any lock is taken, so neither other tasks nor other processes wait for
  // it, and a failure leaves the map untouched.
  auto pending_12 = encrypt_token(std::move(token));
  auto sealed = co_await std::move(pending_12);
  if (!sealed) co_return Err(std::move(sealed).error());
  IdentityToken fresh{user_id, std::move(sealed).value(), std::move(root_domains), std::nullopt};
  // The callback refers to this coroutine's locals, which is sound because the task is awaited
  // below before they go away.
  auto storing = change_token_map([&](std::optional<TokenMap>& slot) -> TokenStoreResult<bool> {
    // Reached when there is no usable file yet: the first token starts a new map.
    if (!slot) slot = TokenMap{};
    for (RemoteIdentity& entry : slot->remotes) {
      if (entry.remote != key) continue;
      for (IdentityToken& existing : entry.token) {
        if (existing.user_id == user_id) {
          // The new token carries no refresh token, so the old one must be moved over before the
          // assignment replaces the whole record.
          fresh.refresh_token = std::move(existing.refresh_token);
          existing = std::move(fresh);
          return true;
        }
      }
      entry.token.push_back(std::move(fresh));
      return true;
    }
    slot->remotes.push_back(RemoteIdentity{key, {std::move(fresh)}});
    return true;
  });
  auto pending_13 = discard_flag(std::move(storing));
  co_return co_await std::move(pending_13);
}

// Needs an identity already stored by store_user_token for the same URL and user. Without one it
// returns TokenNotFound and writes nothing.
TokenStoreTask<void> store_refresh_token(std::string auth_url, std::string user_id, std::string refresh_token) {
  std::string key(trim_trailing_slashes(auth_url));
  auto pending_14 = encrypt_token(std::move(refresh_token));
  auto sealed = co_await std::move(pending_14);
  if (!sealed) co_return Err(std::move(sealed).error());
  std::string sealed_text = std::move(sealed).value();
  auto storing = change_token_map([&](std::optional<TokenMap>& slot) -> TokenStoreResult<bool> {
    if (slot)
      for (RemoteIdentity& entry : slot->remotes) {
        if (entry.remote != key) continue;
        for (IdentityToken& existing : entry.token)
          if (existing.user_id == user_id) {
            existing.refresh_token = std::move(sealed_text);
            return true;
          }
        // Stops at the first entry with this key, the same one find_entry would return.
        break;
      }
    debug("No identity entry found for " + user_id + " at " + key + ", cannot store refresh token");
    return Err(TokenStoreError(drav_base::error::TokenNotFound{}));
  });
  auto pending_15 = discard_flag(std::move(storing));
  co_return co_await std::move(pending_15);
}

TokenStoreTask<void> reset_tokens() {
  TokenMapCell& cell = token_map_cell();
  auto pending_16 = hold(cell);
  auto permit = co_await std::move(pending_16);
  auto pending_17 = lock_token_map();
  auto lock = co_await std::move(pending_17);
  if (!lock) co_return Err(std::move(lock).error());
  // Writes an empty map without reading the old file, so a reset also works when the file cannot
  // be read or parsed.
  auto stored = store_token_map(TokenMap{});
  if (!stored) co_return Err(std::move(stored).error());
  // Cleared only after the write succeeded; after a failure the copy keeps its entries, as the
  // file does. A cell not yet loaded stays empty.
  if (cell.map) cell.map->remotes.clear();
  co_return TokenStoreResult<void>{};
}

// Returns whether anything was removed. Without a user, every entry of the endpoint goes and
// `resource` is ignored. With a user but no resource, that user's tokens go from all the
// endpoint's entries; with both, from one exact key.
TokenStoreTask<bool> remove_tokens(std::string auth_url, std::string user_id, std::string resource) {
  const std::string endpoint(trim_trailing_slashes(auth_url));
  const std::string exact_key = endpoint + "/" + resource;
  auto removing = change_token_map([&](std::optional<TokenMap>& slot) -> TokenStoreResult<bool> {
    if (!slot) return false;
    bool removed = false;
    auto& remotes = slot->remotes;
    if (user_id.empty()) {
      std::erase_if(remotes, [&](const RemoteIdentity& entry) {
        const bool mine = is_entry_for_auth_url(entry.remote, endpoint);
        removed |= mine;
        return mine;
      });
      return removed;
    }
    bool first_exact = true;
    std::erase_if(remotes, [&](RemoteIdentity& entry) {
      bool target;
      if (resource.empty()) {
        target = is_entry_for_auth_url(entry.remote, endpoint);
      } else {
        // Only the first entry with the exact key is touched, even if the file holds duplicates.
        target = first_exact && entry.remote == exact_key;
        if (target) first_exact = false;
      }
      if (!target) return false;
      const std::size_t before = entry.token.size();
      std::erase_if(entry.token, [&](const IdentityToken& t) { return t.user_id == user_id; });
      removed |= entry.token.size() != before;
      // An entry holding tokens of users u and v loses those of u and stays; one that held only
      // u's tokens is erased whole.
      return entry.token.empty();
    });
    return removed;
  });
  co_return co_await std::move(removing);
}

// Rereads the file, so entries written by other processes are included. The tokens are returned
// still sealed.
TokenStoreTask<std::vector<StoredIdentity>> load_all_identities() {
  std::vector<StoredIdentity> identities;
  TokenMapCell& cell = token_map_cell();
  auto pending_18 = hold(cell);
  auto permit = co_await std::move(pending_18);
  auto pending_19 = lock_token_map();
  auto lock = co_await std::move(pending_19);
  if (!lock) co_return Err(std::move(lock).error());
  if (auto reloaded = reload_token_map(cell.map); !reloaded) co_return Err(std::move(reloaded).error());
  if (cell.map)
    for (const RemoteIdentity& entry : cell.map->remotes) {
      // Callers get the auth URL and the resource apart; for a key without a resource the second
      // is empty.
      auto [remote, resource] = split_remote_resource(entry.remote);
      for (const IdentityToken& token : entry.token)
        identities.push_back(StoredIdentity{remote, resource, token.user_id, token.token, token.acceptable_root_domains});
    }
  co_return identities;
}

}  // namespace drav_credential::token_store
