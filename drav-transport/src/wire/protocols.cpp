// The built-in protocols: the native one (QUIC storage, gRPC for every other service) and
// gRPC alone. Part of the remote module.
#include "drav_transport/grpc/builders.h"
#include "drav_transport/protocol.h"
#include "drav_transport/quic/storage_service/client.h"

namespace drav_transport {

// ---- native protocol ----------------------------------------------------------------------

traits::Op<std::shared_ptr<traits::Storage>> DravProtocol::storage(std::weak_ptr<Connection> connection,
                                                                   std::string url, std::string auth_url,
                                                                   std::string identity, Context repository_id,
                                                                   std::uint64_t) {
  // The index parameter is unnamed because opening this client does not depend on it.
  // GRPCProtocol::storage is the reverse: it drops the repository id and uses the index. The
  // argument order here also differs from this method's own, and url, auth_url and identity are
  // all strings, so the compiler would not catch a swap among them.
  auto opening = quic::storage_service::StorageClient::open(std::move(url), repository_id, std::move(auth_url),
                                                            std::move(identity), std::move(connection));
  // Awaited here rather than returned directly, because the result still has to be turned into a
  // pointer to the trait type.
  auto opened = co_await std::move(opening);
  // The error from opening is passed on as it is, with no retry and no fallback to gRPC storage.
  if (!opened) co_return drav_base::Err(std::move(opened).error());
  // Converts the opened client to a traits::Storage pointer, so callers hold the same type
  // whichever protocol they use.
  co_return std::shared_ptr<traits::Storage>(std::move(opened).value());
}

// Not a coroutine: it returns the builder's operation as it stands. The by-value parameters are
// moved into the builder call, so none of them may be read after it. The same holds for the other
// forwarding methods below.
traits::Op<std::shared_ptr<traits::Revision>> DravProtocol::revision(std::weak_ptr<Connection> c, std::string url,
                                                                     std::string auth_url, std::string identity,
                                                                     Context repository_id) {
  return grpc::revision(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
// Takes no repository id, unlike revision, admin and lock, so the builder gets only the
// connection, the URL and the sign-in details.
traits::Op<std::shared_ptr<traits::Repository>> DravProtocol::repository(std::weak_ptr<Connection> c, std::string url,
                                                                         std::string auth_url, std::string identity) {
  return grpc::repository(std::move(c), std::move(url), std::move(auth_url), std::move(identity));
}
// The id goes in as the last argument, after the moved strings, in the same order as for revision
// and lock.
traits::Op<std::shared_ptr<traits::Admin>> DravProtocol::admin(std::weak_ptr<Connection> c, std::string url,
                                                               std::string auth_url, std::string identity,
                                                               Context repository_id) {
  return grpc::admin(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
traits::Op<std::shared_ptr<traits::Lock>> DravProtocol::lock(std::weak_ptr<Connection> c, std::string url,
                                                             std::string auth_url, std::string identity,
                                                             Context repository_id) {
  return grpc::lock(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
// Takes neither an auth URL nor an identity, so the builder is given nothing to sign in with.
traits::Op<std::shared_ptr<traits::Environment>> DravProtocol::environment(std::weak_ptr<Connection> c,
                                                                           std::string url) {
  return grpc::environment(std::move(c), std::move(url));
}

// ---- gRPC protocol ------------------------------------------------------------------------

traits::Op<std::shared_ptr<traits::Storage>> GRPCProtocol::storage(std::weak_ptr<Connection> c, std::string url,
                                                                   std::string auth_url, std::string identity,
                                                                   Context, std::uint64_t index) {
  // Only the first storage client may share the channel already open for the URL.
  return grpc::storage(std::move(c), std::move(url), std::move(auth_url), std::move(identity), index == 0);
}
// From here on each method calls the same builder with the same arguments as its DravProtocol
// counterpart; the two protocols differ only in storage. A change to how one of these services is
// built therefore has to be made in both classes to keep them alike.
traits::Op<std::shared_ptr<traits::Revision>> GRPCProtocol::revision(std::weak_ptr<Connection> c, std::string url,
                                                                     std::string auth_url, std::string identity,
                                                                     Context repository_id) {
  return grpc::revision(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
traits::Op<std::shared_ptr<traits::Repository>> GRPCProtocol::repository(std::weak_ptr<Connection> c, std::string url,
                                                                         std::string auth_url, std::string identity) {
  return grpc::repository(std::move(c), std::move(url), std::move(auth_url), std::move(identity));
}
traits::Op<std::shared_ptr<traits::Admin>> GRPCProtocol::admin(std::weak_ptr<Connection> c, std::string url,
                                                               std::string auth_url, std::string identity,
                                                               Context repository_id) {
  return grpc::admin(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
traits::Op<std::shared_ptr<traits::Lock>> GRPCProtocol::lock(std::weak_ptr<Connection> c, std::string url,
                                                             std::string auth_url, std::string identity,
                                                             Context repository_id) {
  return grpc::lock(std::move(c), std::move(url), std::move(auth_url), std::move(identity), repository_id);
}
// As in the native protocol, no sign-in details reach this builder.
traits::Op<std::shared_ptr<traits::Environment>> GRPCProtocol::environment(std::weak_ptr<Connection> c,
                                                                           std::string url) {
  return grpc::environment(std::move(c), std::move(url));
}

}  // namespace drav_transport
