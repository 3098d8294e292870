/*
 * Looks up a stored token and reduces it to the user it names, turning a failed lookup and an
 * undecodable token alike into an empty result.
 */
#include "drav_base/log/log.h"
#include "drav_credential/jwt.h"
#include "drav_credential/token_store/token_store.h"

namespace drav_credential::jwt {

drav_base::runtime::Task<std::optional<TokenUserInfo>> user_info(std::string auth_url, std::string user_id) {
  DRAV_LOG_DEBUG("drav_credential::jwt", "Get user " + user_id + " info from " + auth_url);
  // The unrestricted filter fits because the token is only decoded here, not sent.
  auto loading = token_store::load_user_token(token_store::TokenFilter::vulnerable_all_tokens(), std::move(auth_url),
                                              std::move(user_id));
  auto token = co_await std::move(loading);
  if (!token) co_return std::nullopt;
  co_return user_info_from_token(std::move(token).value());
}

}  // namespace drav_credential::jwt
