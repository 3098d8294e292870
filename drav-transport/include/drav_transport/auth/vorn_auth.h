#pragma once
// The authentication service over gRPC ("zelvik_zorq.ZorqAuthApi"). Each operation connects
// to the endpoint of the auth URL (always over TLS with the system's trusted roots: whatever
// the URL's scheme, it is replaced by "https"), makes one unary call and drops the
// connection. Nothing is cached or retried here; a connection fails at its first failed
// attempt (20 seconds at the latest) and a call after 30 seconds. Operations with a user
// token send it as "authorization: Bearer <token>" and nothing else.
#include <string>

#include "drav_transport/auth/authentication.h"

namespace drav_transport::auth {

// The endpoint text of an auth URL: unchanged when it starts "https://", otherwise "https://"
// and everything after the first "://" (the whole URL when it has none).
std::string grpc_endpoint(const std::string& auth_url);

class VornAuthentication final : public Authentication {
 public:
  drav_base::runtime::Task<ProtocolResult<AuthSession>> start_auth_session(std::string auth_url,
                                                                           std::string client_state,
                                                                           std::string client_id) override;
  drav_base::runtime::Task<ProtocolResult<std::optional<types::AuthenticationToken>>> poll_auth_session(
      std::string auth_url, std::string client_state, std::string session_code, std::string client_id) override;
  drav_base::runtime::Task<ProtocolResult<types::AuthenticationToken>> exchange_external_token(
      std::string auth_url, std::string external_token, std::string token_kind, std::string client_id) override;
  // Not offered by this service: always NotSupported, nothing is sent.
  drav_base::runtime::Task<ProtocolResult<types::AuthenticationToken>> refresh_authentication(
      std::string auth_url, std::string refresh_token, std::string client_id) override;
  drav_base::runtime::Task<ProtocolResult<types::AuthorizationToken>> exchange_for_repository(
      std::string auth_url, std::string user_token, drav_base::Context repository_id,
      std::string client_id) override;
  drav_base::runtime::Task<ProtocolResult<types::AuthorizationToken>> exchange_for_custom_resource(
      std::string auth_url, std::string user_token, std::string resource) override;
  drav_base::runtime::Task<ProtocolResult<std::vector<UserInfo>>> get_user_info(
      std::string auth_url, std::string user_token, drav_base::Context repository_id,
      std::vector<std::string> user_ids, std::string client_id) override;
  drav_base::runtime::Task<ProtocolResult<std::optional<UserInfo>>> get_user_id(
      std::string auth_url, std::string user_token, drav_base::Context repository_id, std::string user_name,
      std::string client_id) override;
};

}  // namespace drav_transport::auth
