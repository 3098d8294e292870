/*
 * Turns the outcomes of the sign-in calls into what their callers receive: token-store errors
 * become the auth error set, and claims or URLs become events. The functions keep no state and
 * each builds its result from its arguments alone.
 */
#include "auth/auth_events.h"

namespace drav::auth {

namespace iface = drav_revision::interface;

AuthStoreError from_token_store(drav_credential::token_store::TokenStoreError error, std::source_location where) {
  // The caller's location is passed on, so the error points at the failed store call and not at
  // this conversion.
  if (error.get<drav_base::error::TokenNotFound>()) return AuthStoreError(drav_base::error::TokenNotFound{}, where);
  return AuthStoreError::internal_with_context(drav_error_set::StringError{error.message()}, "accessing token store",
                                               where);
}

iface::Event open_url_event(std::string_view url) {
  return iface::Event::make(DRAV_EVENT_AUTH_OPEN_URL, DravAuthOpenUrlEventData{iface::string_from(url)});
}

iface::Event user_info_event(std::string_view user_id, std::string_view display_name) {
  return drav_revision::auth::userinfo::user_info_event(user_id, display_name);
}

iface::Event user_info_event(const drav_credential::jwt::TokenUserInfo& info) {
  return user_info_event(info.sub, drav_credential::jwt::display_name(info));
}

// Unlike the user info event, this one carries the name claim as it stands, not the computed
// display name, along with the token.
iface::Event user_token_event(const drav_credential::jwt::TokenUserInfo& info) {
  DravAuthUserTokenEventData data{};
  data.user_id = iface::string_from(info.sub);
  data.name = iface::string_from(info.name);
  data.token = iface::string_from(info.token);
  data.username = iface::string_from(info.preferred_username);
  data.is_service_account = info.is_service_account ? 1 : 0;
  data.expires_at = info.expires_at_ms;
  return iface::Event::make(DRAV_EVENT_AUTH_USER_TOKEN, data);
}

}  // namespace drav::auth
