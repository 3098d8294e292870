#pragma once
// The authentication service as the library sees it: sign-in sessions, token exchanges and
// user look-ups behind one interface, and the process-wide registry that picks the
// implementation serving an authentication URL by the URL's scheme. The built-in
// implementation (vorn_auth.h, in the remote module) serves "vorn-auth" and "https" and is
// registered on the first
// lookup of the process.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_transport/error.h"
#include "drav_transport/types.h"

namespace drav_transport::auth {

struct AuthSession {
  std::string session_code;
  std::string login_url;
};

struct UserInfo {
  std::string user_id;
  std::string display_name;
};

// Every operation may be called from any task at any time; implementations are shared.
// `client_id` is the calling context's client id; an implementation may ignore it.
class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual drav_base::runtime::Task<ProtocolResult<AuthSession>> start_auth_session(std::string auth_url,
                                                                                   std::string client_state,
                                                                                   std::string client_id) = 0;
  // No token while the sign-in is not finished.
  virtual drav_base::runtime::Task<ProtocolResult<std::optional<types::AuthenticationToken>>> poll_auth_session(
      std::string auth_url, std::string client_state, std::string session_code, std::string client_id) = 0;
  virtual drav_base::runtime::Task<ProtocolResult<types::AuthenticationToken>> exchange_external_token(
      std::string auth_url, std::string external_token, std::string token_kind, std::string client_id) = 0;
  virtual drav_base::runtime::Task<ProtocolResult<types::AuthenticationToken>> refresh_authentication(
      std::string auth_url, std::string refresh_token, std::string client_id) = 0;
  virtual drav_base::runtime::Task<ProtocolResult<types::AuthorizationToken>> exchange_for_repository(
      std::string auth_url, std::string user_token, drav_base::Context repository_id, std::string client_id) = 0;
  virtual drav_base::runtime::Task<ProtocolResult<types::AuthorizationToken>> exchange_for_custom_resource(
      std::string auth_url, std::string user_token, std::string resource) = 0;
  virtual drav_base::runtime::Task<ProtocolResult<std::vector<UserInfo>>> get_user_info(
      std::string auth_url, std::string user_token, drav_base::Context repository_id,
      std::vector<std::string> user_ids, std::string client_id) = 0;
  // No entry when the service knows no such user.
  virtual drav_base::runtime::Task<ProtocolResult<std::optional<UserInfo>>> get_user_id(
      std::string auth_url, std::string user_token, drav_base::Context repository_id, std::string user_name,
      std::string client_id) = 0;
};

// "zorq-" and the 32 lower-case hexadecimal digits of the repository id.
std::string resource_name(const drav_base::Context& repository_id);

// Registers `implementation` under `scheme` (matched exactly); a later registration under
// the same scheme replaces the earlier one for later lookups. Never fails.
ProtocolResult<void> add(std::string scheme, std::shared_ptr<Authentication> implementation);

// The implementation registered for the scheme of `auth_url` (the text before its first
// "://"). Fails with an internal error when the URL has no scheme or nothing serves it.
ProtocolResult<std::shared_ptr<Authentication>> find(const std::string& auth_url);

}  // namespace drav_transport::auth
