/*
 * Turns a user's sign-in token into a token for one repository on one remote. auth_exchange
 * chooses the identity, auth_exchange_for_identity loads its user token and decides whether a
 * repository token is needed, and exchange obtains that token from the process cache, the token
 * store or the authentication service, in that order. exchange reports failures as errors, while
 * the two callers above it log them and return an AuthorizedIdentity with empty tokens. Exchanges
 * run one at a time across the process, because the cache's single permit is held from lookup to
 * storing.
 */
#include "drav_transport/auth/exchange.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "drav_base/log/log.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_transport/auth/authentication.h"
#include "drav_transport/auth/token_source.h"
#include "drav_transport/url.h"

namespace drav_transport::auth {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Context;

constexpr const char* kTarget = "drav_transport::auth::exchange";
constexpr const char* kJwtTarget = "drav_credential::jwt";

// (auth URL, identity, repository id text, remote domain), compared byte for byte.
using CacheKey = std::tuple<std::string, std::string, std::string, std::string>;

// The exchanged tokens of the process. Entries are only added or replaced: an expired one
// stays until the next successful exchange for its key.
struct AuthzCache {
  // A semaphore rather than a std::mutex, because it is held across co_await: a task may resume on
  // another thread, and a std::mutex must be unlocked by the thread that locked it.
  rt::Semaphore lock{1};
  std::map<CacheKey, std::string> tokens;
};

AuthzCache& cache() {
  static AuthzCache* c = new AuthzCache();
  return *c;
}

// Line breaks and tabs are escaped too, so a logged key stays on one line: a, newline, b is
// written as "a\nb".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Shows the four key fields and not the token, which keeps the token out of the log messages built
// from it.
std::string key_display(const CacheKey& k) {
  return "(" + quoted(std::get<0>(k)) + ", " + quoted(std::get<1>(k)) + ", " + quoted(std::get<2>(k)) + ", " +
         quoted(std::get<3>(k)) + ")";
}

// The host of a URL that names a domain; the URL's text for an address host or none; empty
// when the text is not a URL.
std::string domain_or_empty(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return {};
  return domain_from_url_or_url(parsed.value());
}

// The combination most recently reported as selected, so the report is not repeated.
struct LastSelected {
  // A plain mutex is enough here, since no scope that holds it awaits anything.
  std::mutex mu;
  // Only the latest combination is remembered, so selecting A, A, B, A logs three times: the
  // second A is skipped and the last one is reported again.
  std::optional<std::tuple<std::string, std::string, std::string>> authorized;  // identity, repository, domain
  std::optional<std::pair<std::string, std::string>> authenticated;             // identity, domain
};
LastSelected& last_selected() {
  static LastSelected* l = new LastSelected();
  return *l;
}

}  // namespace

// The expiry moment itself counts as expired: with an expiry of 5000, a clock at 4999 passes and
// one at 5000 does not. A clock set before the epoch reads as 0, which avoids a negative count
// wrapping to a huge unsigned time. An expiry of 0 is therefore expired at any time.
bool is_expired(std::uint64_t expiry_ms) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t now_ms = 0;
  if (since.count() > 0)
    now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  return now_ms >= expiry_ms;
}

rt::Task<ExchangeResult<std::string>> exchange(std::string remote_domain, std::string auth_url, std::string identity,
                                               Context repository_id) {
  // Both argument checks come before the permit is requested, so a call that cannot succeed does
  // not queue behind a running exchange. The error kinds differ: a missing auth URL is an internal
  // error, a missing identity is NotAuthenticated.
  if (auth_url.empty()) {
    DRAV_LOG_DEBUG(kTarget, "No auth url, unable to perform authz exchange");
    co_return drav_base::Err(ExchangeError::internal("Environment does not use authentication"));
  }
  if (identity.empty()) {
    DRAV_LOG_DEBUG(kTarget, "No identity, unable to perform authz exchange");
    co_return drav_base::Err(ExchangeError(drav_base::error::NotAuthenticated{}));
  }
  const std::string auth_domain = domain_or_empty(auth_url);
  const std::string repository = repository_id.to_string();
  // The remote domain is part of the key because a token is accepted for particular domains; the
  // same repository reached through another domain gets its own entry.
  const CacheKey key{auth_url, identity, repository, remote_domain};
  auto source = token_source();

  auto& c = cache();
  // Held until the coroutine ends, through the store and service calls below. A second task
  // wanting the same key waits, then finds the token the first one cached instead of asking the
  // service again.
  auto permit = co_await c.lock.acquire(1);
  std::string candidate;
  if (auto it = c.tokens.find(key); it != c.tokens.end()) candidate = it->second;
  // The store is read and written with this same text; if the two differed, a saved token would
  // not be found again.
  const std::string resource = auth_url + "/" + repository;

  // The store is consulted only when memory has no token. An expired cached token skips it and
  // goes on to the service.
  if (candidate.empty()) {
    auto loading = source->load_user_token(remote_domain, resource, identity);
    auto stored = co_await std::move(loading);
    // A failed load is treated like a missing token and leads to a new exchange.
    if (stored) candidate = std::move(stored).value();
  }
  if (!candidate.empty()) {
    // Cached and stored candidates pass the same test. One that does not decode or has expired is
    // not an error: control falls through to a new exchange, whose token replaces the entry.
    auto claims = source->decode(candidate);
    if (!claims) {
      DRAV_LOG_WARN(kTarget, "Invalid authz token found for " + key_display(key));
    } else if (!is_expired(claims.value().expires_at_ms)) {
      c.tokens[key] = candidate;
      co_return candidate;
    } else {
      DRAV_LOG_DEBUG(kTarget, "Authz token for " + key_display(key) + " has expired");
    }
  }

  DRAV_LOG_DEBUG(kJwtTarget, "Get user " + identity + " info from " + auth_url);
  // This is the user's sign-in token, looked up by the authentication service's domain and URL,
  // whereas the lookup above used the remote's domain and the repository resource. It must be
  // present and decode before the service is asked.
  auto loading_user = source->load_user_token(auth_domain, auth_url, identity);
  auto user = co_await std::move(loading_user);
  if (!user || !source->decode(user.value())) {
    DRAV_LOG_DEBUG(kTarget, "Not authenticated, unable to perform authz exchange");
    co_return drav_base::Err(ExchangeError(drav_base::error::NotAuthenticated{}));
  }

  auto found = drav_error_set::forward<ExchangeError>(find(auth_url), "Unable to connect to auth exchange endpoint");
  if (!found) co_return drav_base::Err(std::move(found).error());
  auto asking = found.value()->exchange_for_repository(auth_url, user.value(), repository_id, "");
  auto answer = co_await std::move(asking);
  if (!answer) {
    // A refusal keeps its own error kind, so a caller can tell it from a failed exchange; other
    // errors become internal ones with context.
    if (answer.error().get<drav_base::error::NotAuthorized>())
      co_return drav_base::Err(ExchangeError(drav_base::error::NotAuthorized{}));
    co_return drav_base::Err(ExchangeError::internal_with_context(std::move(answer).error(), "Failed to exchange token"));
  }
  std::string token = std::move(answer.value().token);
  // The checks for an empty token, decoding and domain all precede the cache write, so a rejected
  // token is neither reused nor stored.
  if (token.empty()) co_return drav_base::Err(ExchangeError::internal("Empty token response"));
  auto claims = source->decode(token);
  if (!claims) co_return drav_base::Err(ExchangeError::internal_with_context(std::move(claims).error(), "Could not decode token"));
  // The service may hand out a token meant for other hosts: it must not reach this remote.
  if (!source->domain_in_root_domains(remote_domain, claims.value().acceptable_root_domains)) {
    TextError usage{"JWT 'aud' does not specify remote domain '" + remote_domain + "'"};
    DRAV_LOG_WARN(kTarget, usage.text);
    co_return drav_base::Err(
        ExchangeError::internal_with_context(std::move(usage), "The token is not suitable for what you intend to do"));
  }
  // Memory is updated before the store, and a failed store only logs a warning: this process keeps
  // using the token. The store entry is filed under the token's own list of domains, not just the
  // remote asked for.
  c.tokens[key] = token;
  auto storing = source->store_user_token(claims.value().acceptable_root_domains, resource, identity, token);
  auto stored = co_await std::move(storing);
  if (!stored) DRAV_LOG_WARN(kTarget, "Failed to store token: " + stored.error().message());
  co_return token;
}

rt::Task<AuthorizedIdentity> auth_exchange_for_identity(std::string auth_url, std::string remote_domain,
                                                        std::string identity, Context repository_id) {
  auto source = token_source();
  auto loading = source->load_user_token(remote_domain, auth_url, identity);
  auto user = co_await std::move(loading);
  if (!user) {
    DRAV_LOG_DEBUG(kTarget, "Auth exchange failed, no user authentication token found for " + identity);
    co_return AuthorizedIdentity{};
  }
  std::string user_token = std::move(user).value();
  // A token that does not decode is not known to be expired: the service judges it.
  if (auto claims = source->decode(user_token); claims && is_expired(claims.value().expires_at_ms)) {
    DRAV_LOG_DEBUG(kTarget, "Skipping identity " + identity + ", authn token is expired");
    co_return AuthorizedIdentity{};
  }
  auto& last = last_selected();
  // A zero repository id means that only the sign-in matters, so the user token is returned with
  // an empty repository token and no exchange is made.
  if (repository_id.is_zero()) {
    bool changed = false;
    {
      std::lock_guard lock(last.mu);
      if (!last.authenticated || last.authenticated->first != identity || last.authenticated->second != remote_domain) {
        last.authenticated.emplace(identity, remote_domain);
        changed = true;
      }
    }
    if (changed) DRAV_LOG_DEBUG(kTarget, "Selected identity " + identity + ", authenticated for " + remote_domain);
    co_return AuthorizedIdentity{std::move(user_token), "", identity};
  }
  auto exchanging = exchange(remote_domain, auth_url, identity, repository_id);
  auto token = co_await std::move(exchanging);
  // The user token is still returned when the exchange fails; the empty second field is how
  // auth_exchange sees that the repository was not authorized.
  if (!token) {
    DRAV_LOG_DEBUG(kTarget, "Auth exchange failed for repository " + repository_id.to_string() + ": " +
                                token.error().message());
    co_return AuthorizedIdentity{std::move(user_token), "", identity};
  }
  if (token.value().empty()) co_return AuthorizedIdentity{std::move(user_token), "", identity};
  bool changed = false;
  {
    std::lock_guard lock(last.mu);
    auto now = std::make_tuple(identity, repository_id.to_string(), remote_domain);
    // An empty optional differs from any tuple, so the first selection is reported as well. The
    // log call itself runs after the lock is released.
    if (last.authorized != now) {
      last.authorized = std::move(now);
      changed = true;
    }
  }
  if (changed)
    DRAV_LOG_DEBUG(kTarget, "Selected identity " + identity + ", authorized for repository " +
                                repository_id.to_string() + " on " + remote_domain);
  co_return AuthorizedIdentity{std::move(user_token), std::move(token).value(), identity};
}

rt::Task<AuthorizedIdentity> auth_exchange(std::string auth_url, std::string remote_domain, std::string identity,
                                           Context repository_id) {
  // A named identity is tried alone and its result returned as it is, even without a repository
  // token; there is no fallback to other identities.
  if (!identity.empty()) {
    auto trying = auth_exchange_for_identity(std::move(auth_url), std::move(remote_domain), std::move(identity),
                                             repository_id);
    co_return co_await std::move(trying);
  }
  auto listing = token_source()->load_identities(auth_url);
  const std::vector<std::string> identities = co_await std::move(listing);
  // Identities are tried in the order the token source lists them, and the first suitable one ends
  // the search. The URL and domain are copied on each round because the next one needs them again.
  for (const auto& candidate : identities) {
    auto trying = auth_exchange_for_identity(auth_url, remote_domain, candidate, repository_id);
    AuthorizedIdentity result = co_await std::move(trying);
    // What counts as success depends on the request. Suppose A's sign-in has expired, B has only a
    // user token and C also gets a repository token: a non-zero id returns C, while a zero id
    // stops at B.
    if (repository_id.is_zero() ? !result.user_token.empty() : !result.authz_token.empty()) co_return result;
  }
  if (!repository_id.is_zero())
    DRAV_LOG_DEBUG(kTarget, "No identity could be authorized for repository " + repository_id.to_string());
  // Also the result when no identity is listed; both tokens are then empty.
  co_return AuthorizedIdentity{};
}

}  // namespace drav_transport::auth
