#pragma once
// What the transport needs of the authorization exchange and the token store: a service
// token of an identity for a repository, the identity-by-identity exchange used to choose an
// identity, the stored user token of an identity, and the identities recorded for an
// authorization endpoint. The exchange installs its implementation once at start; without
// one, no identity is known and no token can be had.
#include <memory>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_transport/error.h"

namespace drav_transport::auth {

struct IdentityTokens {
  std::string user_token;
  std::string repository_token;  // empty for the nil repository id
  std::string identity;
};

class Authentication {
 public:
  virtual ~Authentication() = default;
  // The repository-scoped service token of the identity (cached by the exchange).
  virtual drav_base::runtime::Task<ProtocolResult<std::string>> exchange(std::string domain, std::string auth_url,
                                                                         std::string identity,
                                                                         drav_base::Context repository_id) = 0;
  // Never fails: every failure gives three empty texts. With an empty identity, tries the
  // recorded identities in order until one qualifies.
  virtual drav_base::runtime::Task<IdentityTokens> auth_exchange(std::string auth_url, std::string domain,
                                                                 std::string identity,
                                                                 drav_base::Context repository_id) = 0;
  // Never fails: every failure gives three empty texts.
  virtual drav_base::runtime::Task<IdentityTokens> auth_exchange_for_identity(std::string auth_url,
                                                                              std::string domain,
                                                                              std::string identity,
                                                                              drav_base::Context repository_id) = 0;
  virtual drav_base::runtime::Task<drav_base::Result<std::string, TextError>> load_user_token(
      std::string domain, std::string auth_url, std::string identity) = 0;
  virtual drav_base::runtime::Task<drav_base::Result<std::vector<std::string>, TextError>> load_identities(
      std::string auth_url) = 0;
};

void set_authentication(std::shared_ptr<Authentication> implementation);
std::shared_ptr<Authentication> authentication();

}  // namespace drav_transport::auth
