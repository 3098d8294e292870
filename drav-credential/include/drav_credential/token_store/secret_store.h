#pragma once
// Where the token encryption key lives between processes when the Secret Service is used: one
// item addressed by service and account. The process talks to the Secret Service through one
// entry, made on first use; when no Secret Service answers at all there is no entry, and the
// key lives in the owner-only fallback file instead.
//
// A read distinguishes a clear "no such item" answer from a failure (a locked collection, a
// service that stopped answering): only the first may ever lead to a new key, because a new
// key drops every stored token.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace drav_credential::token_store {

struct SecretFound {
  std::string bytes;
};
struct SecretMissing {};
struct SecretFailure {
  std::string text;
};
using SecretRead = std::variant<SecretFound, SecretMissing, SecretFailure>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Blocking; callers run it on the blocking pool.
  virtual SecretRead read(std::string_view account) = 0;
  // Blocking; the error text on failure.
  virtual std::optional<std::string> write(std::string_view account, std::string_view bytes) = 0;
};

// The service name of the item.
inline constexpr std::string_view kSecretService = "com.zelvik.zorq";

// The process-wide entry: made on the first call (for the Secret Service of the session), or
// the reason it could not be made. Blocking on the first call.
struct SecretEntry {
  std::shared_ptr<SecretStore> store;  // null when there is none
  std::string unavailable;             // why, when there is none
};
SecretEntry secret_entry();

// Replaces the process-wide entry (an in-memory store in unit tests; null: no Secret Service).
void set_secret_entry_for_testing(std::shared_ptr<SecretStore> store, std::string unavailable = {});

}  // namespace drav_credential::token_store
