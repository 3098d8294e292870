#pragma once
// The events of the sign-in calls (kinds 7 to 10) and the error set of the calls that work on
// the token store.
#include <string>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_credential/jwt.h"
#include "drav_credential/token_store/token_store.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/auth/userinfo.h"
#include "drav_revision/interface/event.h"

namespace drav::auth {

// TokenNotFound ("No token stored") or an internal error; error events carry code -1.
using AuthStoreError = drav_error_set::ErrorSet<drav_base::error::TokenNotFound>;

// A token-store failure as the auth calls report it: a missing token stays itself, anything
// else reads "accessing token store: " and the store's own message.
AuthStoreError from_token_store(drav_credential::token_store::TokenStoreError error,
                                std::source_location where = std::source_location::current());

// Kind 7.
drav_revision::interface::Event open_url_event(std::string_view url);
// Kind 8: the user id and the display name.
drav_revision::interface::Event user_info_event(std::string_view user_id, std::string_view display_name);
// Kind 8 for a signed-in user (the token itself is not sent).
drav_revision::interface::Event user_info_event(const drav_credential::jwt::TokenUserInfo& info);
// Kind 9.
drav_revision::interface::Event user_token_event(const drav_credential::jwt::TokenUserInfo& info);

}  // namespace drav::auth

template <>
struct drav_revision::interface::RecordFields<DravAuthOpenUrlEventData> {
  static constexpr std::string_view name = "DravAuthOpenUrlEventData";
  static constexpr auto fields = std::make_tuple(field("url", &DravAuthOpenUrlEventData::url));
};

template <>
struct drav_revision::interface::RecordFields<DravAuthUserTokenEventData> {
  static constexpr std::string_view name = "DravAuthUserTokenEventData";
  static constexpr auto fields = std::make_tuple(
      field("user_id", &DravAuthUserTokenEventData::user_id), field("name", &DravAuthUserTokenEventData::name),
      secret_field("token", &DravAuthUserTokenEventData::token),
      field("username", &DravAuthUserTokenEventData::username),
      field("is_service_account", &DravAuthUserTokenEventData::is_service_account),
      field("expires_at", &DravAuthUserTokenEventData::expires_at));
};

template <>
struct drav_revision::interface::RecordFields<DravAuthIdentityEventData> {
  static constexpr std::string_view name = "DravAuthIdentityEventData";
  static constexpr auto fields = std::make_tuple(
      field("remote", &DravAuthIdentityEventData::remote), field("resource", &DravAuthIdentityEventData::resource),
      field("user_id", &DravAuthIdentityEventData::user_id),
      field("acceptable_root_domains", &DravAuthIdentityEventData::acceptable_root_domains),
      field("expires_at", &DravAuthIdentityEventData::expires_at),
      secret_field("token", &DravAuthIdentityEventData::token));
};
