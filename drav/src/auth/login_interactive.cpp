// Sign-in through the browser: a session started at the remote's authentication service, its
// page opened (or handed to the caller as kind 7), the session polled until the service hands
// out a user token, which is kept only when its audience admits the remote. Neither the
// session's secrets (client state, session code) nor the page's URL are written to the log.
#include <chrono>
#include <string>
#include <utility>

#include "auth/auth_events.h"
#include "auth/endpoint.h"
#include "auth/login.h"
#include "auth/url_opener.h"
#include "call/repository_call.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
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

constexpr int kAttempts = 30;
constexpr std::chrono::seconds kPollInterval{5};

rt::Task<Outcome> interactive(std::string remote, bool no_browser) {
  DRAV_LOG_DEBUG(kTarget, "Interactive login with remote " + remote);
  auto resolving = remote_environment(std::move(remote), kTarget);
  auto environment = co_await std::move(resolving);
  if (!environment) co_return Outcome(Err(std::move(environment).error()));
  const std::string auth_url = environment.value().auth_url;
  if (auth_url.empty()) co_return Outcome(Err(LoginError::internal("No authentication configured on server")));
  auto handler = forward<LoginError>(drav_transport::auth::find(auth_url), "finding authentication handler");
  if (!handler) co_return Outcome(Err(std::move(handler).error()));
  const std::string client_id(iface::execution_context()->client_id_text());
  DRAV_LOG_DEBUG(kTarget, "Login on web with auth " + auth_url + " no_browser " + (no_browser ? "true" : "false"));
  const std::string client_state = iface::new_uuid_v4_text();
  DRAV_LOG_DEBUG(kTarget, "Authenticating using " + auth_url);
  auto starting = handler.value()->start_auth_session(auth_url, client_state, client_id);
  auto session = forward<LoginError>(co_await std::move(starting), "starting auth session");
  if (!session) co_return Outcome(Err(std::move(session).error()));
  DRAV_LOG_DEBUG(kTarget, "Got a login page and a session code from the service");
  if (no_browser) {
    iface::send_event(open_url_event(session.value().login_url));
  } else {
    auto opening = open_url(session.value().login_url);
    auto opened = co_await std::move(opening);
    if (!opened)
      co_return Outcome(Err(LoginError::internal_with_context(StringError{opened.error()}, "opening authentication URL")));
  }
  std::optional<drav_transport::types::AuthenticationToken> token;
  for (int attempt = 0; !token; ++attempt) {
    if (attempt == kAttempts) co_return Outcome(Err(LoginError::internal("Timeout")));
    auto polling =
        handler.value()->poll_auth_session(auth_url, client_state, session.value().session_code, client_id);
    auto polled = forward<LoginError>(co_await std::move(polling), "polling auth session");
    if (!polled) co_return Outcome(Err(std::move(polled).error()));
    token = std::move(polled).value();
    if (!token) {
      DRAV_LOG_DEBUG(kTarget, "Got: None from poll_auth_session");
      co_await rt::sleep_for(kPollInterval);
    }
  }
  auto claims = check_token(token->token, environment.value().remote);
  if (!claims) co_return Outcome(Err(std::move(claims).error()));
  DRAV_LOG_DEBUG(kTarget, "Auth successful");
  auto keeping = keep_user_token(auth_url, token->user_id, claims.value(), token->token, token->refresh_token, kTarget);
  auto kept = co_await std::move(keeping);
  if (!kept) co_return Outcome(Err(std::move(kept).error()));
  auto reading = drav_credential::jwt::user_info(auth_url, token->user_id);
  auto record = co_await std::move(reading);
  if (!record) co_return Outcome(Err(LoginError::internal("Unable to load user info")));
  iface::send_event(user_info_event(*record));
  co_return Outcome{};
}

rt::Task<Outcome> login_interactive(const DravAuthLoginInteractiveArgs& args) {
  std::string remote(iface::string_view(args.remote_url));
  if (remote.empty()) remote = repository_remote_url();
  auto running = interactive(std::move(remote), args.no_browser != 0);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> login_interactive_local(call_delegation::CallInput<DravAuthLoginInteractiveArgs> input) {
  return call::no_repository_call<calls::AuthLoginInteractiveCall>(std::move(input), &login_interactive);
}

}  // namespace drav::auth
