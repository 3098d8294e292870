#include "drav_transport/auth/token_source.h"

#include <mutex>

namespace drav_transport::auth {

namespace {

namespace rt = drav_base::runtime;

// Until the credential store is installed: nothing is stored and no token decodes.
class NoTokens final : public TokenSource {
 public:
  rt::Task<drav_base::Result<std::string, TextError>> load_user_token(std::string, std::string,
                                                                      std::string) override {
    co_return drav_base::Err(TextError{"No token stored"});
  }
  rt::Task<std::vector<std::string>> load_identities(std::string) override { co_return std::vector<std::string>{}; }
  rt::Task<drav_base::Result<void, TextError>> store_user_token(std::vector<std::string>, std::string, std::string,
                                                                std::string) override {
    co_return drav_base::Err(TextError{"no token store"});
  }
  drav_base::Result<TokenClaims, TextError> decode(std::string_view) const override {
    return drav_base::Err(TextError{"no token decoder"});
  }
  bool domain_in_root_domains(std::string_view, const std::vector<std::string>&) const override { return false; }
};

std::mutex g_mu;
std::shared_ptr<TokenSource> g_source;

}  // namespace

void set_token_source(std::shared_ptr<TokenSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

std::shared_ptr<TokenSource> token_source() {
  std::lock_guard lock(g_mu);
  if (!g_source) g_source = std::make_shared<NoTokens>();
  return g_source;
}

}  // namespace drav_transport::auth
