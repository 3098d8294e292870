#pragma once
// The authorization exchange: a signed-in identity's user token becomes a token scoped to one
// repository, issued by the authentication service that the environment's auth URL names.
//
// `exchange` keeps what it obtains in a process-wide cache and in the credential store, and
// reuses a kept token until its expiry; a token is returned only when its claims admit the
// domain of the remote that will receive it. One exchange runs at a time in the process: the
// cache lock is held across the whole operation, so concurrent calls for one key make one
// request to the service.
//
// `auth_exchange` chooses the identity: the given one, or the identities stored for the auth
// URL one after the other until one works. It never fails; an identity that cannot be used
// gives empty texts, and callers decide what that means.
#include <cstdint>
#include <string>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"

namespace drav_transport::auth {

using ExchangeError =
    drav_error_set::ErrorSet<drav_base::error::NotAuthenticated, drav_base::error::NotAuthorized,
                             drav_base::error::Disconnected, drav_base::error::SlowDown,
                             drav_base::error::Maintenance, drav_base::error::NotFound, drav_base::error::NoRemote,
                             drav_base::error::NotSupported, drav_base::error::Oversized>;
template <class T>
using ExchangeResult = drav_base::Result<T, ExchangeError>;

// True from the millisecond `expiry_ms` on (wall clock, milliseconds since the Unix epoch).
bool is_expired(std::uint64_t expiry_ms);

// The repository token of `identity` for `repository_id`, to be sent to `remote_domain`.
drav_base::runtime::Task<ExchangeResult<std::string>> exchange(std::string remote_domain, std::string auth_url,
                                                               std::string identity,
                                                               drav_base::Context repository_id);

struct AuthorizedIdentity {
  std::string user_token;   // the identity's stored user token
  std::string authz_token;  // empty without a repository, or when the exchange gave none
  std::string identity;     // the identity tried; all three empty when none could be used
};

// With a repository, the first identity that obtains a repository token; with the all-zero
// repository id, the first identity with a user token that has not expired.
drav_base::runtime::Task<AuthorizedIdentity> auth_exchange(std::string auth_url, std::string remote_domain,
                                                           std::string identity,
                                                           drav_base::Context repository_id);
drav_base::runtime::Task<AuthorizedIdentity> auth_exchange_for_identity(std::string auth_url,
                                                                        std::string remote_domain,
                                                                        std::string identity,
                                                                        drav_base::Context repository_id);

}  // namespace drav_transport::auth
