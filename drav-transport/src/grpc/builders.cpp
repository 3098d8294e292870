/*
 * Builds the gRPC client for each service as a coroutine: connect to the remote's endpoint, return
 * the error if that fails, then wrap the connection in the service's class. Repository, revision,
 * lock and admin clients also get an authorization record before they are constructed. The
 * environment client uses none, and the storage client receives the auth URL and identity instead
 * of a record.
 */
#include "drav_transport/grpc/builders.h"

#include "drav_transport/grpc/authorization.h"
#include "drav_transport/grpc/clients.h"
#include "drav_transport/grpc/storage_client.h"

// Each builder opens (or reuses) the shared channel of the remote's endpoint, obtains the
// authorization record of (auth URL, identity, repository) on it, and wraps the generated
// client with the interceptor of its service.
namespace drav_transport::grpc {

traits::Op<std::shared_ptr<traits::Environment>> environment(std::weak_ptr<Connection> owner, std::string url) {
  // The last argument asks for the endpoint's shared channel. connect hands back the existing one
  // while its generation is not zero; after reconnecting was given up it is zero, and a new
  // channel is opened.
  auto connecting = connect(std::move(url), std::move(owner), true);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  co_return std::shared_ptr<traits::Environment>(std::make_shared<GRPCEnvironment>(std::move(connection).value()));
}

traits::Op<std::shared_ptr<traits::Repository>> repository(std::weak_ptr<Connection> owner, std::string url,
                                                            std::string auth_url, std::string identity) {
  auto connecting = connect(std::move(url), std::move(owner), true);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  auto c = std::move(connection).value();
  // No repository is chosen at this level, so a default Context takes the id's place in the
  // record's key. The auth URL and identity are passed as copies because the client below still
  // needs them.
  auto authorizing = repository_authz(c, auth_url, identity, Context());
  auto record = co_await std::move(authorizing);
  co_return std::shared_ptr<traits::Repository>(
      std::make_shared<GRPCRepository>(std::move(auth_url), std::move(identity), c, std::move(record)));
}

traits::Op<std::shared_ptr<traits::Revision>> revision(std::weak_ptr<Connection> owner, std::string url,
                                                        std::string auth_url, std::string identity,
                                                        drav_base::Context repository_id) {
  // When the channel is reused, the owner passed here is dropped: the connection keeps the owner
  // it was created with.
  auto connecting = connect(std::move(url), std::move(owner), true);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  auto c = std::move(connection).value();
  // Records are cached per gRPC connection. Revision, lock and admin clients that reach the same
  // endpoint with the same auth URL, identity and repository can therefore share one record and
  // its refresh task.
  auto authorizing = repository_authz(c, auth_url, identity, repository_id);
  auto record = co_await std::move(authorizing);
  co_return std::shared_ptr<traits::Revision>(std::make_shared<GRPCRevision>(
      std::move(auth_url), std::move(identity), c, std::move(record), repository_id));
}

// The lock client is given the record but not the auth URL or identity, so it relies on the
// refresh task for new tokens.
traits::Op<std::shared_ptr<traits::Lock>> lock(std::weak_ptr<Connection> owner, std::string url, std::string auth_url,
                                                std::string identity, drav_base::Context repository_id) {
  auto connecting = connect(std::move(url), std::move(owner), true);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  auto c = std::move(connection).value();
  auto authorizing = repository_authz(c, auth_url, identity, repository_id);
  auto record = co_await std::move(authorizing);
  co_return std::shared_ptr<traits::Lock>(std::make_shared<GRPCLock>(c, std::move(record), repository_id));
}

// Built like the lock client, with the repository id kept beside the record.
traits::Op<std::shared_ptr<traits::Admin>> admin(std::weak_ptr<Connection> owner, std::string url,
                                                  std::string auth_url, std::string identity,
                                                  drav_base::Context repository_id) {
  auto connecting = connect(std::move(url), std::move(owner), true);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  auto c = std::move(connection).value();
  auto authorizing = repository_authz(c, auth_url, identity, repository_id);
  auto record = co_await std::move(authorizing);
  co_return std::shared_ptr<traits::Admin>(std::make_shared<GRPCAdmin>(c, std::move(record), repository_id));
}

// With reuse_channel false, connect skips the endpoint's slot: the channel is private, later
// callers do not find it, and several can be opened at the same time. With true, callers queue on
// the slot's write lock and share one channel.
traits::Op<std::shared_ptr<traits::Storage>> storage(std::weak_ptr<Connection> owner, std::string url,
                                                      std::string auth_url, std::string identity,
                                                      bool reuse_channel) {
  auto connecting = connect(std::move(url), std::move(owner), reuse_channel);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return drav_base::Err(std::move(connection).error());
  // No token exchange happens here, so a problem with authorization does not show up while the
  // client is being built.
  co_return std::shared_ptr<traits::Storage>(
      std::make_shared<GRPCStorage>(std::move(connection).value(), std::move(auth_url), std::move(identity)));
}

}  // namespace drav_transport::grpc
