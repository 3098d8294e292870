#include "drav_transport/auth/authentication.h"

#include <mutex>

namespace drav_transport::auth {

namespace {

namespace rt = drav_base::runtime;

// Until an exchange is installed: no identity is recorded and no token can be had.
class NoAuthentication final : public Authentication {
 public:
  rt::Task<ProtocolResult<std::string>> exchange(std::string, std::string, std::string, drav_base::Context) override {
    co_return drav_base::Err(ProtocolError(drav_base::error::NotAuthenticated{}));
  }
  rt::Task<IdentityTokens> auth_exchange(std::string, std::string, std::string, drav_base::Context) override {
    co_return IdentityTokens{};
  }
  rt::Task<IdentityTokens> auth_exchange_for_identity(std::string, std::string, std::string,
                                                      drav_base::Context) override {
    co_return IdentityTokens{};
  }
  rt::Task<drav_base::Result<std::string, TextError>> load_user_token(std::string, std::string,
                                                                      std::string) override {
    co_return drav_base::Err(TextError{"Load user token failed, no identity"});
  }
  rt::Task<drav_base::Result<std::vector<std::string>, TextError>> load_identities(std::string) override {
    co_return std::vector<std::string>{};
  }
};

std::mutex g_mu;
std::shared_ptr<Authentication> g_impl;

}  // namespace

void set_authentication(std::shared_ptr<Authentication> implementation) {
  std::lock_guard lock(g_mu);
  g_impl = std::move(implementation);
}

std::shared_ptr<Authentication> authentication() {
  std::lock_guard lock(g_mu);
  if (!g_impl) g_impl = std::make_shared<NoAuthentication>();
  return g_impl;
}

}  // namespace drav_transport::auth
