#pragma once
// What both sign-in calls share: their error set, the remote's environment (which names the
// authentication endpoint), and keeping a user token once it is checked against the server
// it is meant for.
#include <optional>
#include <string>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_credential/jwt.h"
#include "drav_credential/util/url.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_transport/types.h"

namespace drav::auth {

namespace k = drav_base::error;
using LoginError = drav_error_set::ErrorSet<k::Disconnected, k::SlowDown, k::NotAuthorized, k::NotAuthenticated,
                                            k::Maintenance, k::NotFound, k::NoRemote, k::NotSupported, k::Oversized,
                                            k::TokenNotFound>;
template <class T>
using LoginTask = drav_base::runtime::Task<drav_base::Result<T, LoginError>>;

struct RemoteEnvironment {
  drav_credential::util::Url remote;
  std::string auth_url;  // empty when the environment names none
};

// The remote parsed and its environment asked for ("parsing remote URL", "fetching
// environment", "getting environment config").
LoginTask<RemoteEnvironment> remote_environment(std::string remote, std::string_view log_target);

// The token's claims, once they admit `audience` ("decoding token", "verifying JWT usage for
// remote").
drav_base::Result<drav_credential::jwt::JWTUserInfo, LoginError> check_token(const std::string& token,
                                                                            const drav_credential::util::Url& audience);

// Stores a checked token (and its refresh token, when there is one: a failure there is only
// logged) under the endpoint and `user_id`.
LoginTask<void> keep_user_token(std::string auth_url, std::string user_id, drav_credential::jwt::JWTUserInfo claims,
                                std::string token, std::optional<std::string> refresh_token,
                                std::string_view log_target);

}  // namespace drav::auth

template <>
struct drav_revision::interface::ErrorSetCodes<drav::auth::LoginError>
    : drav_revision::interface::CodesFor<drav_base::error::Disconnected, drav_base::error::SlowDown,
                                         drav_base::error::NotFound, drav_base::error::Oversized> {};
