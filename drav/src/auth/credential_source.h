#pragma once
// The token store as the transport's source of stored user tokens: installed once, before the
// first call runs, so that connections and the authorization exchange find the identities
// signed in through the sign-in calls.
namespace drav::auth {

void install_credential_source();

}  // namespace drav::auth
