/*
 * Obtains the user and authorization tokens for an auth URL, identity and repository, keeps them
 * fresh, and attaches them to outgoing gRPC calls. The record is cached on the gRPC connection,
 * and a background task replaces its tokens at each refresh interval. Calls read the record when
 * they are set up, so a refresh takes effect from the next call without rebuilding any client.
 */
#include "drav_transport/grpc/authorization.h"

#include <mutex>

#include "drav_base/log/log.h"
#include "drav_base/runtime/context.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/auth/exchange.h"

namespace drav_transport::grpc {

// Returns a copy, since a reference could be overwritten by replace once the lock is gone.
std::string RepositoryAuthorization::user_token() const {
  std::shared_lock lock(mu_);
  return user_token_;
}
std::string RepositoryAuthorization::authz_token() const {
  std::shared_lock lock(mu_);
  return authz_token_;
}
// Swaps both tokens under one exclusive lock. The getters lock separately, so two successive reads
// may still straddle a refresh.
void RepositoryAuthorization::replace(std::string user_token, std::string authz_token) {
  std::unique_lock lock(mu_);
  user_token_ = std::move(user_token);
  authz_token_ = std::move(authz_token);
}

namespace {

// Holds the record weakly, so that refreshing does not keep it alive. The strings are taken by
// value because the task outlives its caller.
rt::Task<void> refresh_task(std::weak_ptr<RepositoryAuthorization> weak, std::string auth_url, std::string host,
                            std::string identity, drav_base::Context repository_id) {
  for (;;) {
    // Sleeps first, as the record starts out with tokens just exchanged.
    co_await rt::sleep_for(tuning().refresh_interval);
    if (weak.expired()) co_return;
    auto exchanging = auth::auth_exchange(auth_url, host, identity, repository_id);
    auth::AuthorizedIdentity tokens = co_await std::move(exchanging);
    // The record may have gone during the exchange, so it is locked again here. The strong
    // reference ends with this round and is not held while sleeping.
    auto record = weak.lock();
    if (!record) co_return;
    // An empty result means the identity has no usable token any more: the record is cleared.
    record->replace(std::move(tokens.user_token), std::move(tokens.authz_token));
  }
}

}  // namespace

rt::Task<std::shared_ptr<RepositoryAuthorization>> repository_authz(std::shared_ptr<GRPCConnection> connection,
                                                                    std::string auth_url, std::string identity,
                                                                    drav_base::Context repository_id) {
  // The newlines keep the fields apart: "a" with "bc" and "ab" with "c" would otherwise give the
  // same key.
  const std::string key = auth_url + '\n' + identity + '\n' + repository_id.to_string();
  {
    // Released before the exchange, so callers that miss together each make their own record; the
    // last one stored serves later lookups.
    std::lock_guard lock(connection->authz_mu);
    auto it = connection->authz.find(key);
    if (it != connection->authz.end()) co_return it->second;
  }
  const std::string host = connection->endpoint.host;
  auto exchanging = auth::auth_exchange(auth_url, host, identity, repository_id);
  auth::AuthorizedIdentity tokens = co_await std::move(exchanging);
  auto record = std::make_shared<RepositoryAuthorization>(host, tokens.user_token, tokens.authz_token);
  // The refresh task keeps using the identity the exchange selected.
  // Dropping the handle leaves the task running; it ends once the record is gone.
  (void)rt::spawn_with_context(
      rt::try_drav_context(), rt::ObservedTask<void>(refresh_task(record, auth_url, host, tokens.identity, repository_id)));
  std::lock_guard lock(connection->authz_mu);
  connection->authz[key] = record;
  co_return record;
}

::grpc::Status inject_authorization(::grpc::ClientContext& context, const std::string& token,
                                    GRPCConnection* channel) {
  // No token is not an error: the call goes out without the header.
  if (token.empty()) return ::grpc::Status::OK;
  const std::string value = "Bearer " + token;
  // Control characters other than tab, and DEL, are refused. The unsigned type matters: as a
  // negative char, a byte of 0x80 or more would pass for one below 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "failed to parse metadata value");
  if (channel && !channel->may_send_token()) return ::grpc::Status::OK;
  context.AddMetadata("authorization", value);
  return ::grpc::Status::OK;
}

void inject_repository(::grpc::ClientContext& context, const drav_base::Context& id) {
  if (id.is_zero()) return;
  // The explicit length keeps zero bytes in the id, and the "-bin" suffix lets gRPC carry
  // arbitrary bytes.
  const std::string bytes(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  context.AddMetadata("drav-partition-bin", bytes);
  context.AddMetadata("zorq-repository-id-bin", bytes);
}

::grpc::Status CallAuth::apply(::grpc::ClientContext& context) const {
  switch (kind) {
    case Kind::None: return ::grpc::Status::OK;
    case Kind::User: return inject_authorization(context, record ? record->user_token() : "", channel.get());
    // Adds the repository id after the token step succeeds. A token withheld by the channel also
    // reports OK, so the id is still sent.
    case Kind::Repository: {
      auto status = inject_authorization(context, record ? record->authz_token() : "", channel.get());
      if (!status.ok()) return status;
      inject_repository(context, repository);
      return status;
    }
  }
  return ::grpc::Status::OK;
}

}  // namespace drav_transport::grpc
