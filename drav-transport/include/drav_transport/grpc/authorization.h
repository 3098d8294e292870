#pragma once
// The tokens that calls carry. A RepositoryAuthorization holds the user token and the
// repository-scoped token of one identity on one channel; it is made once per (auth URL,
// identity, repository) and channel by the identity-by-identity exchange, and a background
// task renews it every minute for as long as the record lives. Interceptors add the bearer
// token (and for repository services the repository id) to every request. A token travels
// only over TLS or to a loopback host.
#include <memory>
#include <shared_mutex>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_transport/grpc/channel.h"

namespace drav_transport::grpc {

class RepositoryAuthorization {
 public:
  explicit RepositoryAuthorization(std::string host, std::string user_token, std::string authz_token)
      : host(std::move(host)), user_token_(std::move(user_token)), authz_token_(std::move(authz_token)) {}
  const std::string host;
  std::string user_token() const;
  std::string authz_token() const;
  void replace(std::string user_token, std::string authz_token);

 private:
  mutable std::shared_mutex mu_;
  std::string user_token_;
  std::string authz_token_;
};

// The cached record of the key, or a new one from the exchange (never fails: an identity
// that cannot be used gives empty tokens).
rt::Task<std::shared_ptr<RepositoryAuthorization>> repository_authz(std::shared_ptr<GRPCConnection> connection,
                                                                    std::string auth_url, std::string identity,
                                                                    drav_base::Context repository_id);

// Adds "authorization: Bearer <token>" unless the token is empty or the channel may not carry
// it; a value holding a control character (other than tab) fails with FailedPrecondition.
::grpc::Status inject_authorization(::grpc::ClientContext& context, const std::string& token,
                                    GRPCConnection* channel);
// Adds the 16 id bytes under "drav-partition-bin" and "zorq-repository-id-bin" unless all zero.
void inject_repository(::grpc::ClientContext& context, const drav_base::Context& id);

// What a client adds to each of its requests.
struct CallAuth {
  enum class Kind { None, User, Repository };
  Kind kind = Kind::None;
  std::shared_ptr<RepositoryAuthorization> record;
  drav_base::Context repository;
  std::shared_ptr<GRPCConnection> channel;
  ::grpc::Status apply(::grpc::ClientContext& context) const;
};

}  // namespace drav_transport::grpc
