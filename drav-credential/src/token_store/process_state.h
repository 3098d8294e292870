#pragma once
// Unit tests start each case as a fresh process would: with no in-memory token map, no cached
// key and the Secret Service in use again.
namespace drav_credential::token_store {

void forget_token_map_for_testing();
void forget_key_for_testing();

}  // namespace drav_credential::token_store
