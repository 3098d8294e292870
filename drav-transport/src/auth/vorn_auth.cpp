#include "drav_transport/auth/vorn_auth.h"

#include <chrono>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "drav_base/runtime/oneshot.h"
#include "drav_transport/grpc/call.h"
#include "drav_transport/grpc/channel.h"
#include "drav_transport/grpc/status.h"
#include "drav_transport/url.h"
#include "zelvik_zorq/auth.grpc.pb.h"

namespace drav_transport::auth {

namespace {

namespace rt = drav_base::runtime;
namespace pb = zelvik_zorq;
using drav_base::Context;

constexpr std::chrono::milliseconds kConnectLimit{20000};
constexpr std::chrono::seconds kCallDeadline{30};

// A fresh channel to the auth endpoint, used for one call.
rt::Task<ProtocolResult<std::shared_ptr<::grpc::Channel>>> connect_client(const std::string& auth_url) {
  const std::string endpoint = grpc_endpoint(auth_url);
  auto parsed = Url::parse(endpoint);
  if (!parsed) co_return drav_base::Err(ProtocolError::internal("invalid auth endpoint: " + parsed.error().text));
  if (parsed.value().host().empty())
    co_return drav_base::Err(ProtocolError::internal("invalid auth endpoint: no host in " + endpoint));
  const std::string target =
      parsed.value().host() + ":" + std::to_string(parsed.value().port().value_or(static_cast<std::uint16_t>(443)));
  ::grpc::ChannelArguments args;
  // Each operation has its own connection; nothing is shared with the service channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::SslCredentials(::grpc::SslCredentialsOptions()), args);
  auto waiting = grpc::await_ready(channel, kConnectLimit);
  auto ready = co_await std::move(waiting);
  if (!ready) co_return drav_base::Err(ProtocolError::internal("failed to connect to auth endpoint: " + ready.error().text));
  co_return channel;
}

// One unary call of the auth API: connect, add the bearer token if any, call, drop.
// `start(stub, context, request, response, done)` starts the generated callback form.
template <class Resp, class Req, class Start>
rt::Task<ProtocolResult<Resp>> call(std::string auth_url, std::optional<std::string> user_token, Req request,
                                    Start start) {
  auto connecting = connect_client(auth_url);
  auto channel = co_await std::move(connecting);
  if (!channel) co_return drav_base::Err(std::move(channel).error());
  struct State {
    std::shared_ptr<::grpc::Channel> channel;
    std::unique_ptr<pb::ZorqAuthApi::Stub> stub;
    ::grpc::ClientContext context;
    Req request;
    Resp response;
  };
  grpc::keep_callback_queue();
  auto state = std::make_shared<State>();
  state->channel = std::move(channel).value();
  state->stub = pb::ZorqAuthApi::NewStub(state->channel);
  state->request = std::move(request);
  if (user_token) {
    const std::string value = "Bearer " + *user_token;
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        co_return drav_base::Err(ProtocolError::internal("invalid metadata value: failed to parse metadata value"));
    state->context.AddMetadata("authorization", value);
  }
  state->context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  auto [tx, rx] = rt::oneshot<::grpc::Status>();
  auto sender = std::make_shared<rt::OneshotSender<::grpc::Status>>(std::move(tx));
  start(*state->stub, &state->context, &state->request, &state->response,
        [state, sender](::grpc::Status status) { sender->send(std::move(status)); });
  std::optional<::grpc::Status> status = co_await rx;
  if (!status) status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "call abandoned");
  if (!status->ok()) co_return drav_base::Err(grpc::from_status(*status));
  co_return std::move(state->response);
}

std::uint64_t expiry(std::int64_t expires_at) { return expires_at < 0 ? 0 : static_cast<std::uint64_t>(expires_at); }

types::AuthenticationToken authentication_token(const pb::UserToken& t) {
  types::AuthenticationToken out;
  out.token = t.user_token();
  out.user_id = t.user_id();
  out.user_name = t.user_name();
  out.expires_at = expiry(t.expires_at());
  return out;
}

UserInfo user_info(const pb::UserInfo& u) { return UserInfo{u.user_id(), u.display_name()}; }

}  // namespace

std::string grpc_endpoint(const std::string& auth_url) {
  const auto at = auth_url.find("://");
  if (at == 5 && auth_url.compare(0, 5, "https") == 0) return auth_url;
  if (at != std::string::npos) return "https://" + auth_url.substr(at + 3);
  return "https://" + auth_url;
}

rt::Task<ProtocolResult<AuthSession>> VornAuthentication::start_auth_session(std::string auth_url,
                                                                              std::string client_state, std::string) {
  pb::StartAuthSessionRequest request;
  request.set_client_state(std::move(client_state));
  auto calling = call<pb::StartAuthSessionResponse>(std::move(auth_url), std::nullopt, std::move(request),
                                                    [](auto& stub, auto... a) { stub.async()->StartAuthSession(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  co_return AuthSession{reply.value().session_code(), reply.value().login_url()};
}

rt::Task<ProtocolResult<std::optional<types::AuthenticationToken>>> VornAuthentication::poll_auth_session(
    std::string auth_url, std::string client_state, std::string session_code, std::string) {
  pb::GetAuthSessionRequest request;
  request.set_session_code(std::move(session_code));
  request.set_client_state(std::move(client_state));
  auto calling = call<pb::GetAuthSessionResponse>(std::move(auth_url), std::nullopt, std::move(request),
                                                  [](auto& stub, auto... a) { stub.async()->GetAuthSession(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (!reply.value().has_user_token()) co_return std::optional<types::AuthenticationToken>{};
  co_return std::optional<types::AuthenticationToken>(authentication_token(reply.value().user_token()));
}

rt::Task<ProtocolResult<types::AuthenticationToken>> VornAuthentication::exchange_external_token(
    std::string auth_url, std::string external_token, std::string token_kind, std::string) {
  pb::ExchangeExternalTokenForUserTokenRequest request;
  request.set_external_token(std::move(external_token));
  request.set_token_kind(std::move(token_kind));
  auto calling = call<pb::ExchangeExternalTokenForUserTokenResponse>(
      std::move(auth_url), std::nullopt, std::move(request),
      [](auto& stub, auto... a) { stub.async()->ExchangeExternalTokenForUserToken(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (!reply.value().has_user_token())
    co_return drav_base::Err(ProtocolError::internal("empty user token in exchange response"));
  co_return authentication_token(reply.value().user_token());
}

rt::Task<ProtocolResult<types::AuthenticationToken>> VornAuthentication::refresh_authentication(std::string,
                                                                                               std::string,
                                                                                               std::string) {
  co_return drav_base::Err(ProtocolError(drav_base::error::NotSupported{"refresh_authentication"}));
}

rt::Task<ProtocolResult<types::AuthorizationToken>> VornAuthentication::exchange_for_repository(
    std::string auth_url, std::string user_token, Context repository_id, std::string) {
  auto exchanging = exchange_for_custom_resource(std::move(auth_url), std::move(user_token), resource_name(repository_id));
  co_return co_await std::move(exchanging);
}

rt::Task<ProtocolResult<types::AuthorizationToken>> VornAuthentication::exchange_for_custom_resource(
    std::string auth_url, std::string user_token, std::string resource) {
  pb::ExchangeUserTokenForMultiresourceTokenRequest request;
  request.add_resources(std::move(resource));
  auto calling = call<pb::ExchangeUserTokenForMultiresourceTokenResponse>(
      std::move(auth_url), std::move(user_token), std::move(request),
      [](auto& stub, auto... a) { stub.async()->ExchangeUserTokenForMultiresourceToken(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (!reply.value().has_token()) co_return drav_base::Err(ProtocolError::internal("empty token in exchange response"));
  types::AuthorizationToken out;
  out.token = reply.value().token().user_token();
  out.expires_at = expiry(reply.value().token().expires_at());
  co_return out;
}

rt::Task<ProtocolResult<std::vector<UserInfo>>> VornAuthentication::get_user_info(std::string auth_url,
                                                                                 std::string user_token,
                                                                                 Context repository_id,
                                                                                 std::vector<std::string> user_ids,
                                                                                 std::string) {
  pb::GetUserInfoRequest request;
  request.set_resource(resource_name(repository_id));
  for (auto& id : user_ids) request.add_user_ids(std::move(id));
  auto calling = call<pb::GetUserInfoResponse>(std::move(auth_url), std::move(user_token), std::move(request),
                                               [](auto& stub, auto... a) { stub.async()->GetUserInfo(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  std::vector<UserInfo> out;
  for (const auto& u : reply.value().user_info()) out.push_back(user_info(u));
  co_return out;
}

rt::Task<ProtocolResult<std::optional<UserInfo>>> VornAuthentication::get_user_id(std::string auth_url,
                                                                                 std::string user_token,
                                                                                 Context repository_id,
                                                                                 std::string user_name, std::string) {
  pb::GetUserIdRequest request;
  request.set_resource(resource_name(repository_id));
  request.set_user_name(std::move(user_name));
  auto calling = call<pb::GetUserIdResponse>(std::move(auth_url), std::move(user_token), std::move(request),
                                             [](auto& stub, auto... a) { stub.async()->GetUserId(a...); });
  auto reply = co_await std::move(calling);
  if (!reply) co_return drav_base::Err(std::move(reply).error());
  if (!reply.value().has_user_info()) co_return std::optional<UserInfo>{};
  co_return std::optional<UserInfo>(user_info(reply.value().user_info()));
}

}  // namespace drav_transport::auth
