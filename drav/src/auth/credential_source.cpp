/*
 * Connects the transport's authentication code to the token store, so that the transport can load,
 * save and decode user tokens through an interface of its own. The adapter holds no state: its
 * methods pass their arguments to the store or the JWT helpers and reduce failures to plain text.
 * Installing it registers one shared instance for the whole process.
 */
#include "auth/credential_source.h"

#include <memory>
#include <mutex>

#include "drav_credential/jwt.h"
#include "drav_credential/token_store/token_store.h"
#include "drav_transport/auth/token_source.h"

namespace drav::auth {

namespace {

namespace rt = drav_base::runtime;
namespace ts = drav_credential::token_store;
using drav_transport::TextError;

class TokenStoreSource final : public drav_transport::auth::TokenSource {
 public:
  // The filter limits the lookup to tokens meant for the recipient domain. A missing token is an
  // error here like the others, told apart only by its message.
  rt::Task<drav_base::Result<std::string, TextError>> load_user_token(std::string recipient_domain, std::string key,
                                                                      std::string identity) override {
    auto loading = ts::load_user_token(ts::TokenFilter::only_for_recipient_domain(std::move(recipient_domain)),
                                       std::move(key), std::move(identity));
    auto token = co_await std::move(loading);
    if (!token) co_return drav_base::Err(TextError{token.error().message()});
    co_return std::move(token).value();
  }
  // Hands back the store's own task without awaiting it; the result type has no place for an
  // error.
  rt::Task<std::vector<std::string>> load_identities(std::string key) override {
    return ts::load_identities(std::move(key));
  }
  rt::Task<drav_base::Result<void, TextError>> store_user_token(std::vector<std::string> root_domains, std::string key,
                                                                std::string identity, std::string token) override {
    auto storing = ts::store_user_token(std::move(root_domains), std::move(key), std::move(identity), std::move(token));
    auto stored = co_await std::move(storing);
    if (!stored) co_return drav_base::Err(TextError{stored.error().message()});
    co_return drav_base::Result<void, TextError>{};
  }
  drav_base::Result<drav_transport::auth::TokenClaims, TextError> decode(std::string_view token) const override {
    auto claims = drav_credential::jwt::insecure_decode_token(token);
    if (!claims) return drav_base::Err(TextError{claims.error()});
    // The exp claim counts seconds while the transport's claims take milliseconds: an exp of
    // 1700000000 becomes 1700000000000.
    return drav_transport::auth::TokenClaims{claims.value().exp * 1000, claims.value().acceptable_root_domains()};
  }
  bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& roots) const override {
    return drav_credential::jwt::domain_in_root_domains(domain, roots);
  }
};

}  // namespace

void install_credential_source() {
  // Repeated calls do nothing, and concurrent first callers wait until the source is set, so it is
  // in place whenever this function returns.
  static std::once_flag once;
  std::call_once(once, [] { drav_transport::auth::set_token_source(std::make_shared<TokenStoreSource>()); });
}

}  // namespace drav::auth
