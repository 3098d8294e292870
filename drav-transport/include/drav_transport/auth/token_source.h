#pragma once
// What the authorization exchange needs of the credential store: the stored user tokens of
// the identities signed in at an authentication endpoint, a place to keep the repository
// tokens it obtains, and the claims of a token. The credential store installs its
// implementation once at start; until then no identity is known, nothing is kept and no
// token decodes, so every exchange ends without a token.
//
// Keys are authentication URLs, or an authentication URL, "/" and a resource name; the store
// ignores trailing "/" characters of a key.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_transport/error.h"

namespace drav_transport::auth {

// The claims of a token that decide where it may go and how long it is good for. Read
// without verifying the signature: the services verify every token they receive.
struct TokenClaims {
  std::uint64_t expires_at_ms = 0;  // the "exp" claim times 1000
  // The domains the token may be sent to: the issuer, then every audience entry.
  std::vector<std::string> acceptable_root_domains;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // The opened token of `identity` stored under `key`, only when its root domains admit
  // `recipient_domain` (the host that is to receive it). Fails when there is none.
  virtual drav_base::runtime::Task<drav_base::Result<std::string, TextError>> load_user_token(
      std::string recipient_domain, std::string key, std::string identity) = 0;
  // The identities stored under `key`, in stored order; empty when none or unreadable.
  virtual drav_base::runtime::Task<std::vector<std::string>> load_identities(std::string key) = 0;
  // Keeps `token` for `identity` under `key`, sealed, with the given root domains.
  virtual drav_base::runtime::Task<drav_base::Result<void, TextError>> store_user_token(
      std::vector<std::string> root_domains, std::string key, std::string identity, std::string token) = 0;

  // The claims of a token, or the decoder's reason why it is not one.
  virtual drav_base::Result<TokenClaims, TextError> decode(std::string_view token) const = 0;
  // Whether `domain` lies within one of the root domains (label boundaries count).
  virtual bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& roots) const = 0;
};

// Installs the credential store (nullptr goes back to none).
void set_token_source(std::shared_ptr<TokenSource> source);
std::shared_ptr<TokenSource> token_source();

}  // namespace drav_transport::auth
