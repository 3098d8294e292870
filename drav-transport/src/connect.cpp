#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/auth/exchange.h"
#include "drav_transport/auth/token_source.h"
#include "drav_transport/connection.h"
#include "drav_transport/session.h"

namespace drav_transport {

namespace {

constexpr const char* kTarget = "drav_transport::connection";

// The storage tasks of one connection settle the storage readiness together: the first
// error wins, and the last task to end decides.
struct StorageSettle {
  std::mutex mu;
  std::optional<ProtocolError> first_error;
  std::atomic<std::uint64_t> countdown{0};
};

void settle_storage(Connection& c, StorageSettle& settle) {
  std::optional<ProtocolError> error;
  {
    std::lock_guard lock(settle.mu);
    error = std::move(settle.first_error);
    settle.first_error.reset();
  }
  if (error) {
    c.storage_ready->complete(drav_base::Err(std::move(*error)));
    return;
  }
  auto clients = c.take_storages();
  if (!clients.empty()) c.set_storage_connector(std::make_shared<StorageConnector>(std::move(clients)));
  c.storage_ready->complete(ProtocolResult<void>{});
}

rt::Task<void> storage_task(std::shared_ptr<Connection> c, std::string url, std::string auth_url, std::string identity,
                            Context repository_id, std::uint64_t index, std::shared_ptr<StorageSettle> settle) {
  auto opening = c->protocol->storage(c, url, auth_url, identity, repository_id, index);
  auto opened = co_await std::move(opening);
  if (opened) {
    c->add_storage(std::move(opened).value());
  } else {
    std::lock_guard lock(settle->mu);
    if (!settle->first_error) settle->first_error.emplace(std::move(opened).error());
  }
  if (settle->countdown.fetch_sub(1, std::memory_order_acq_rel) == 1) settle_storage(*c, *settle);
}

rt::Task<void> revision_task(std::shared_ptr<Connection> c, std::string url, std::string auth_url,
                             std::string identity, Context repository_id) {
  auto opening = c->protocol->revision(c, url, auth_url, identity, repository_id);
  auto opened = co_await std::move(opening);
  if (!opened) {
    c->revision_ready->complete(drav_base::Err(std::move(opened).error()));
    co_return;
  }
  c->put_revision(repository_id, std::move(opened).value());
  c->revision_ready->complete(ProtocolResult<void>{});
}

rt::Task<void> lock_task(std::shared_ptr<Connection> c, std::string url, std::string auth_url, std::string identity,
                         Context repository_id) {
  auto opening = c->protocol->lock(c, url, auth_url, identity, repository_id);
  auto opened = co_await std::move(opening);
  if (!opened) {
    c->lock_ready->complete(drav_base::Err(std::move(opened).error()));
    co_return;
  }
  c->put_lock(repository_id, std::move(opened).value());
  c->lock_ready->complete(ProtocolResult<void>{});
}

rt::Task<void> repository_task(std::shared_ptr<Connection> c, std::string url, std::string auth_url,
                               std::string identity) {
  auto opening = c->protocol->repository(c, url, auth_url, identity);
  auto opened = co_await std::move(opening);
  if (!opened) {
    c->repository_ready->complete(drav_base::Err(std::move(opened).error()));
    co_return;
  }
  c->set_repository(std::move(opened).value());
  c->repository_ready->complete(ProtocolResult<void>{});
}

void spawn_into(TaskList& list, rt::Task<void> task) {
  auto handle = rt::spawn(rt::ObservedTask<void>(std::move(task)));
  std::lock_guard lock(list.mu);
  list.tasks.push_back(std::move(handle));
}

std::string endpoint_url(const types::EnvironmentConfig& env, const std::optional<std::string> types::Endpoint::*field,
                         const std::string& remote) {
  if (env.endpoint) {
    const auto& v = (*env.endpoint).*field;
    if (v && !v->empty()) return *v;
  }
  return remote;
}

rt::Task<void> connection_task(std::shared_ptr<Connection> c, std::string url, std::string auth_url,
                               std::string identity, std::string domain, std::shared_ptr<TaskList> tasks,
                               Context repository_id, std::uint64_t storage_connections) {
  if (!repository_id.is_zero()) {
    if (!auth_url.empty()) {
      auto exchanging = auth::exchange(domain, auth_url, identity, repository_id);
      auto exchanged = co_await std::move(exchanging);
      if (!exchanged) {
        DRAV_LOG_DEBUG(kTarget, "Auth exchange failed: " + exchanged.error().message());
        ProtocolError error = drav_error_set::forward<ProtocolError>(std::move(exchanged), "authorization failure")
                                  .error();
        for (auto* r : {&c->storage_ready, &c->revision_ready, &c->lock_ready, &c->repository_ready})
          (*r)->complete(drav_base::Err(error));
        co_return;
      }
    } else {
      DRAV_LOG_DEBUG(kTarget, "Unauthenticated server, no token exchange");
    }
  }
  const auto& env = c->environment;
  std::string storage_url = endpoint_url(env, &types::Endpoint::storage_url, url);
  std::string revision_url = endpoint_url(env, &types::Endpoint::revision_url, url);
  std::string lock_url = endpoint_url(env, &types::Endpoint::lock_url, url);
  std::string repository_url = endpoint_url(env, &types::Endpoint::repository_url, url);

  const std::uint64_t n = std::clamp<std::uint64_t>(storage_connections, 1, MAX_STORAGE_CONNECTIONS);
  auto settle = std::make_shared<StorageSettle>();
  settle->countdown.store(n);
  for (std::uint64_t i = 0; i < n; ++i)
    spawn_into(*tasks, storage_task(c, storage_url, auth_url, identity, repository_id, i, settle));
  if (!repository_id.is_zero()) {
    spawn_into(*tasks, revision_task(c, revision_url, auth_url, identity, repository_id));
    spawn_into(*tasks, lock_task(c, lock_url, auth_url, identity, repository_id));
  } else {
    c->revision_ready->complete(ProtocolResult<void>{});
    c->lock_ready->complete(ProtocolResult<void>{});
  }
  spawn_into(*tasks, repository_task(c, repository_url, auth_url, identity));
}

// Settles the identity of a connection to a remote with an authorization endpoint, when the
// caller named none: the first recorded identity the exchange accepts.
rt::Task<ProtocolResult<std::string>> choose_identity(std::string auth_url, std::string domain,
                                                      Context repository_id) {
  auto choosing = auth::auth_exchange(auth_url, domain, "", repository_id);
  auth::AuthorizedIdentity chosen = co_await std::move(choosing);
  if (!chosen.identity.empty()) co_return std::move(chosen.identity);
  // Someone signed in whom the service refuses is not authorized; nobody signed in is not
  // authenticated.
  auto listing = auth::token_source()->load_identities(auth_url);
  const std::vector<std::string> recorded = co_await std::move(listing);
  if (!recorded.empty()) co_return drav_base::Err(ProtocolError(drav_base::error::NotAuthorized{}));
  co_return drav_base::Err(ProtocolError(drav_base::error::NotAuthenticated{}));
}

rt::Task<ProtocolResult<std::shared_ptr<Connection>>> connect_impl(Url url, std::string identity,
                                                                    std::shared_ptr<traits::Protocol> protocol,
                                                                    Context repository_id,
                                                                    std::uint64_t storage_connections) {
  const std::string url_text = url.as_str();
  std::string domain = domain_from_url_or_url(url);
  auto opening = protocol->environment(std::weak_ptr<Connection>(), url_text);
  auto environment = co_await std::move(opening);
  if (!environment)
    co_return drav_base::Err(
        ProtocolError::internal_with_context(std::move(environment).error(), "connect: " + url_text));
  auto getting = environment.value()->get();
  auto config = co_await std::move(getting);
  if (!config)
    co_return drav_base::Err(
        ProtocolError::internal_with_context(std::move(config).error(), "failed to get environment config"));
  std::string auth_url;
  if (config.value().endpoint && config.value().endpoint->auth_url) auth_url = *config.value().endpoint->auth_url;

  if (!auth_url.empty()) {
    if (!identity.empty()) {
      // Only that a token is stored for the identity matters here; the token is dropped.
      auto loading = auth::token_source()->load_user_token(domain, auth_url, identity);
      auto token = co_await std::move(loading);
      if (!token)
        co_return drav_base::Err(ProtocolError::internal_with_context(std::move(token).error(), "loading user token"));
    } else {
      auto choosing = choose_identity(auth_url, domain, repository_id);
      auto chosen = co_await std::move(choosing);
      if (!chosen) co_return drav_base::Err(std::move(chosen).error());
      identity = std::move(chosen).value();
    }
  }
  // A concurrent connect may have finished first.
  if (auto found = find_connection(url_text, identity)) co_return found;

  auto c = std::make_shared<Connection>(std::move(url), auth_url, identity, std::move(config).value(), protocol);
  auto tasks = std::make_shared<TaskList>();
  auto handle = rt::spawn(rt::ObservedTask<void>(
      connection_task(c, url_text, auth_url, identity, domain, tasks, repository_id, storage_connections)));
  c->set_connect_task(std::move(handle), tasks);
  add_connection(url_text, identity, c);
  co_return c;
}

}  // namespace

rt::Task<ProtocolResult<std::shared_ptr<Connection>>> connect(std::string remote, std::string identity,
                                                               Context repository_id,
                                                               std::uint64_t storage_connections) {
  auto parsed = parse(remote);
  if (!parsed) co_return drav_base::Err(std::move(parsed).error());
  auto [url, protocol] = std::move(parsed).value();
  if (auto found = find_connection(url.as_str(), identity)) co_return found;
  auto connecting = connect_impl(std::move(url), std::move(identity), std::move(protocol), repository_id,
                                 storage_connections);
  co_return co_await std::move(connecting);
}

}  // namespace drav_transport
