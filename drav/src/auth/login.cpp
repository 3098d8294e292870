/*
 * Carries out the shared steps of signing in: asking a remote for its environment, checking a
 * token against the server it is for, and storing it. Each step stops at its first failure and
 * returns it with a context text, except for the refresh token, whose loss does not fail the
 * sign-in. The steps share no state, so the caller passes the claims from the check on to the
 * storing.
 */
#include "auth/login.h"

#include <utility>

#include "drav_base/log/log.h"
#include "drav_credential/token_store/token_store.h"
#include "drav_transport/connection.h"

namespace drav::auth {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::StringError;

namespace {

// Builds the debug text for the log. An endpoint with only an auth URL of "a" begins Some(Endpoint
// { auth_url: Some("a"), repository_url: None. Of the config part only its presence is shown, not
// its contents.
std::string describe(const drav_transport::types::EnvironmentConfig& config) {
  std::string endpoint = "None";
  if (config.endpoint) {
    const auto field = [](const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : std::string("None"); };
    endpoint = "Some(Endpoint { auth_url: " + field(config.endpoint->auth_url) +
               ", repository_url: " + field(config.endpoint->repository_url) +
               ", storage_url: " + field(config.endpoint->storage_url) +
               ", revision_url: " + field(config.endpoint->revision_url) +
               ", lock_url: " + field(config.endpoint->lock_url) +
               ", notification_url: " + field(config.endpoint->notification_url) + " })";
  }
  return "EnvironmentConfig { endpoint: " + endpoint + ", config: " + (config.config ? "Some(..)" : "None") + " }";
}

}  // namespace

// The log target is a view that is used after the awaits, so its characters must outlive the task;
// a string literal does.
LoginTask<RemoteEnvironment> remote_environment(std::string remote, std::string_view log_target) {
  using Out = drav_base::Result<RemoteEnvironment, LoginError>;
  auto parsed = forward<LoginError>(drav_transport::parse(remote), "parsing remote URL");
  if (!parsed) co_return Out(Err(std::move(parsed).error()));
  auto [url, protocol] = std::move(parsed).value();
  // The empty weak pointer means that no existing connection is offered for the request.
  auto opening = protocol->environment(std::weak_ptr<drav_transport::Connection>(), url.as_str());
  auto client = forward<LoginError>(co_await std::move(opening), "fetching environment");
  if (!client) co_return Out(Err(std::move(client).error()));
  auto getting = client.value()->get();
  auto config = forward<LoginError>(co_await std::move(getting), "getting environment config");
  if (!config) co_return Out(Err(std::move(config).error()));
  DRAV_LOG_DEBUG(log_target, "Server environment config: " + describe(config.value()));
  // The URL is moved out only after the last await, since the protocol was given its text above.
  RemoteEnvironment out{std::move(url), {}};
  // Both the endpoint and its URL are optional. When either is missing auth_url stays empty, which
  // is not an error here; resolve_auth_endpoint then reports that there is none.
  if (config.value().endpoint && config.value().endpoint->auth_url) out.auth_url = *config.value().endpoint->auth_url;
  co_return Out(std::move(out));
}

drav_base::Result<drav_credential::jwt::JWTUserInfo, LoginError> check_token(const std::string& token,
                                                                            const drav_credential::util::Url& audience) {
  using Out = drav_base::Result<drav_credential::jwt::JWTUserInfo, LoginError>;
  // The claims are decoded first because the usage check works on them, and they reach the caller
  // only once that check has passed.
  auto claims = drav_credential::jwt::insecure_decode_token(token);
  if (!claims) return Out(Err(LoginError::internal_with_context(StringError{claims.error()}, "decoding token")));
  auto usage = forward<LoginError>(drav_credential::jwt::verify_jwt_usage_for_remote(
                                       claims.value(), drav_credential::util::domain_from_url_or_url(audience)),
                                   "verifying JWT usage for remote");
  if (!usage) return Out(Err(std::move(usage).error()));
  return Out(std::move(claims).value());
}

// Does not check the token itself, so check_token must have accepted it before. The claims serve
// only to supply the root domains the token is stored for.
LoginTask<void> keep_user_token(std::string auth_url, std::string user_id, drav_credential::jwt::JWTUserInfo claims,
                                std::string token, std::optional<std::string> refresh_token,
                                std::string_view log_target) {
  using Out = drav_base::Result<void, LoginError>;
  auto storing = drav_credential::token_store::store_user_token(claims.acceptable_root_domains(), auth_url, user_id,
                                                                token);
  auto stored = forward<LoginError>(co_await std::move(storing), "storing user token");
  // A failure here returns before the refresh token is touched, so none is stored without its user
  // token.
  if (!stored) co_return Out(Err(std::move(stored).error()));
  if (refresh_token) {
    auto keeping = drav_credential::token_store::store_refresh_token(auth_url, user_id, *refresh_token);
    auto kept = co_await std::move(keeping);
    // The user token is already stored at this point, so the call still succeeds.
    if (!kept) DRAV_LOG_DEBUG(log_target, "Failed to store refresh token for " + user_id + ": " + kept.error().message());
  }
  co_return Out();
}

}  // namespace drav::auth
