// Sign-in with a token the caller holds. A token of the library's own service ("drav") is
// checked and stored as it is; any other kind is first exchanged at the authentication
// service for a user token. Either way the token's audience must admit the server it was
// given for (the explicit endpoint, else the remote), or nothing is stored.
#include <string>
#include <utility>

#include "auth/auth_events.h"
#include "auth/endpoint.h"
#include "auth/login.h"
#include "call/repository_call.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/auth/authentication.h"

namespace drav::auth {

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
using drav_base::Err;
using drav_error_set::forward;
using drav_error_set::StringError;
constexpr std::string_view kTarget = "drav_revision::auth::login";
using Outcome = drav_base::Result<void, LoginError>;
using Record = drav_credential::jwt::TokenUserInfo;

struct Endpoint {
  std::string auth_url;
  drav_credential::util::Url audience;  // the server the token is meant for
};

LoginTask<Endpoint> endpoint_for(std::string remote, std::string auth_url) {
  using Out = drav_base::Result<Endpoint, LoginError>;
  if (!auth_url.empty()) {
    DRAV_LOG_DEBUG(kTarget, "Using explicit auth URL: " + auth_url);
    auto parsed = drav_credential::util::Url::parse(auth_url);
    if (!parsed)
      co_return Out(Err(LoginError::internal_with_context(StringError{parsed.error().text}, "parsing explicit auth URL")));
    co_return Out(Endpoint{std::move(auth_url), std::move(parsed).value()});
  }
  auto resolving = remote_environment(std::move(remote), kTarget);
  auto environment = co_await std::move(resolving);
  if (!environment) co_return Out(Err(std::move(environment).error()));
  co_return Out(Endpoint{environment.value().auth_url, environment.value().remote});
}

// The outside token exchanged for a user token of the service, which is then kept.
LoginTask<Record> exchange_token(const Endpoint& endpoint, std::string token, std::string kind) {
  using Out = drav_base::Result<Record, LoginError>;
  auto handler = forward<LoginError>(drav_transport::auth::find(endpoint.auth_url), "finding authentication handler");
  if (!handler) co_return Out(Err(std::move(handler).error()));
  const std::string client_id(iface::execution_context()->client_id_text());
  DRAV_LOG_DEBUG(kTarget, "Start auth exchange request");
  auto exchanging = handler.value()->exchange_external_token(endpoint.auth_url, std::move(token), kind, client_id);
  auto exchanged = forward<LoginError>(co_await std::move(exchanging), "exchanging external token");
  if (!exchanged) co_return Out(Err(std::move(exchanged).error()));
  auto record = drav_credential::jwt::user_info_from_token(exchanged.value().token);
  if (!record) co_return Out(Err(LoginError::internal("Invalid token")));
  DRAV_LOG_DEBUG(kTarget, "Auth with " + kind + " successful, identity " + record->sub);
  auto claims = check_token(exchanged.value().token, endpoint.audience);
  if (!claims) co_return Out(Err(std::move(claims).error()));
  auto keeping = keep_user_token(endpoint.auth_url, record->sub, claims.value(), exchanged.value().token,
                                 exchanged.value().refresh_token, kTarget);
  auto kept = co_await std::move(keeping);
  if (!kept) co_return Out(Err(std::move(kept).error()));
  co_return Out(std::move(*record));
}

LoginTask<Record> with_token(std::string remote, std::string auth_url, std::string token, std::string kind) {
  using Out = drav_base::Result<Record, LoginError>;
  DRAV_LOG_DEBUG(kTarget, "Authenticating using remote " + remote);
  auto finding = endpoint_for(std::move(remote), std::move(auth_url));
  auto endpoint = co_await std::move(finding);
  if (!endpoint) co_return Out(Err(std::move(endpoint).error()));
  if (kind != "drav") {
    auto exchanging = exchange_token(endpoint.value(), std::move(token), std::move(kind));
    co_return co_await std::move(exchanging);
  }
  auto claims = check_token(token, endpoint.value().audience);
  if (!claims) co_return Out(Err(std::move(claims).error()));
  auto record = drav_credential::jwt::user_info_from_token(token);
  if (!record) co_return Out(Err(LoginError::internal("Invalid token")));
  auto keeping = keep_user_token(endpoint.value().auth_url, record->sub, claims.value(), token, std::nullopt, kTarget);
  auto kept = co_await std::move(keeping);
  if (!kept) co_return Out(Err(std::move(kept).error()));
  co_return Out(std::move(*record));
}

rt::Task<Outcome> login_with_token(const DravAuthLoginWithTokenArgs& args) {
  std::string remote(iface::string_view(args.remote_url));
  if (remote.empty()) remote = repository_remote_url();
  auto signing_in = with_token(std::move(remote), std::string(iface::string_view(args.auth_url)),
                               std::string(iface::string_view(args.token)),
                               std::string(iface::string_view(args.provider)));
  auto record = co_await std::move(signing_in);
  if (!record) co_return Outcome(Err(std::move(record).error()));
  iface::send_event(user_info_event(record.value()));
  co_return Outcome{};
}

}  // namespace

rt::Task<std::uint32_t> login_with_token_local(call_delegation::CallInput<DravAuthLoginWithTokenArgs> input) {
  return call::no_repository_call<calls::AuthLoginWithTokenCall>(std::move(input), &login_with_token);
}

}  // namespace drav::auth
