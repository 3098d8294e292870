// The auth calls that work on the token store alone: clear, list, sign-out and the user
// information read from stored tokens. None of them writes command lines (their records may
// carry tokens), and no log line carries a token.
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_events.h"
#include "auth/endpoint.h"
#include "call/repository_call.h"
#include "drav_calls/call_defs.h"
#include "drav_credential/token_store/encryption.h"
#include "drav_revision/interface/event_send.h"

namespace drav::auth {

namespace {

namespace rt = drav_base::runtime;
namespace ts = drav_credential::token_store;
namespace iface = drav_revision::interface;
using drav_base::Err;
using Outcome = drav_base::Result<void, AuthStoreError>;

rt::Task<Outcome> clear(const DravAuthClearArgs&) {
  auto resetting = ts::reset_tokens();
  auto reset = co_await std::move(resetting);
  if (!reset) co_return Err(from_token_store(std::move(reset).error()));
  co_return Outcome{};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

rt::Task<Outcome> list(const DravAuthListArgs& args) {
  auto loading = ts::load_all_identities();
  auto identities = co_await std::move(loading);
  if (!identities) co_return Err(from_token_store(std::move(identities).error()));
  // Tokens are opened after the store's locks are released; one that does not open is still
  // listed, with expiry 0 and no token.
  std::vector<iface::Event> events;
  for (ts::StoredIdentity& identity : identities.value()) {
    auto opening = ts::decrypt_token(std::move(identity.sealed_token));
    auto opened = co_await std::move(opening);
    std::uint64_t expires_at = 0;
    std::string token;
    if (opened) {
      if (auto info = drav_credential::jwt::user_info_from_token(opened.value())) expires_at = info->expires_at_ms;
      if (args.include_tokens) token = std::move(opened).value();
    }
    DravAuthIdentityEventData data{};
    data.remote = iface::string_from(identity.remote);
    data.resource = iface::string_from(identity.resource);
    data.user_id = iface::string_from(identity.user_id);
    data.acceptable_root_domains = iface::string_from(joined(identity.acceptable_root_domains));
    data.expires_at = expires_at;
    data.token = iface::string_from(token);
    events.push_back(iface::Event::make(DRAV_EVENT_AUTH_IDENTITY, data));
  }
  for (auto& event : events) iface::send_event(std::move(event));
  co_return Outcome{};
}

rt::Task<Outcome> logout(const DravAuthLogoutArgs& args) {
  auto resolving = resolve_auth_endpoint(std::string(iface::string_view(args.auth_url)));
  auto endpoint = co_await std::move(resolving);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  auto removing = ts::remove_tokens(std::move(endpoint).value(), std::string(iface::string_view(args.user_id)),
                                    std::string(iface::string_view(args.resource)));
  auto removed = co_await std::move(removing);
  if (!removed) co_return Err(from_token_store(std::move(removed).error()));
  co_return Outcome{};
}

rt::Task<Outcome> local_user_info(std::string auth_url, std::vector<std::string> user_ids, bool include_tokens) {
  auto resolving = resolve_auth_endpoint(std::move(auth_url));
  auto endpoint = co_await std::move(resolving);
  if (!endpoint) co_return Err(std::move(endpoint).error());
  if (user_ids.empty()) {
    auto listing = ts::load_identities(endpoint.value());
    std::vector<std::string> stored = co_await std::move(listing);
    if (stored.empty()) co_return Outcome{};
    user_ids.push_back(stored.front());
  }
  std::vector<std::optional<drav_credential::jwt::TokenUserInfo>> found;
  for (const std::string& user : user_ids) {
    auto reading = drav_credential::jwt::user_info(endpoint.value(), user);
    found.push_back(co_await std::move(reading));
  }
  for (std::size_t i = 0; i < user_ids.size(); ++i) {
    if (include_tokens && found[i]) iface::send_event(user_token_event(*found[i]));
    else if (found[i]) iface::send_event(user_info_event(found[i]->sub, drav_credential::jwt::display_name(*found[i])));
    else iface::send_event(user_info_event(user_ids[i], user_ids[i]));
  }
  co_return Outcome{};
}

rt::Task<Outcome> local_user_info_from(const DravAuthLocalUserInfoArgs& args) {
  auto running = local_user_info(std::string(iface::string_view(args.auth_url)),
                                 call::collect_string_list(args.user_ids), args.include_tokens != 0);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> clear_local(call_delegation::CallInput<DravAuthClearArgs> input) {
  return call::no_repository_call<calls::AuthClearCall>(std::move(input), &clear);
}

rt::Task<std::uint32_t> list_local(call_delegation::CallInput<DravAuthListArgs> input) {
  return call::no_repository_call<calls::AuthListCall>(std::move(input), &list);
}

rt::Task<std::uint32_t> logout_local(call_delegation::CallInput<DravAuthLogoutArgs> input) {
  return call::no_repository_call<calls::AuthLogoutCall>(std::move(input), &logout);
}

rt::Task<std::uint32_t> local_user_info_impl(call_delegation::CallInput<DravAuthLocalUserInfoArgs> input) {
  return call::no_repository_call<calls::AuthLocalUserInfoCall>(std::move(input), &local_user_info_from);
}


}  // namespace drav::auth
