/*
 * Implements the lock and admin clients on top of the shared client runner. Each public method
 * defines an attempt, a coroutine that builds the request, makes one rpc and turns the reply into
 * client types, and then awaits the runner with it. An attempt ends in a status, an error or a
 * value, and a bad status is returned before the response is read. The lock calls also pass
 * oversized_reply, so that a reply over the size limit is told apart from throttling. Both clients
 * are bound to one repository through their CallAuth.
 */
#include "drav_transport/grpc/clients.h"
#include "drav_transport/grpc/conversions.h"

namespace drav_transport::grpc {

namespace lk = zorq::lock;
using LockStub = lk::LockService::Stub;
using AdminStub = zorq::rpc::AdminService::Stub;

namespace {
constexpr const char* kLockTarget = "drav_transport::grpc::lock_client";
constexpr const char* kAdminTarget = "drav_transport::grpc::admin_client";

// Puts the service prefix before the method name, so "Query" becomes
// "/zorq.lock.LockService/Query". That text and the stub method called inside the lambda are given
// separately and must name the same rpc. Req and Resp are spelled out at the call site, as Resp
// cannot be deduced from the arguments.
template <class Req, class Resp, class M>
rt::Task<Reply<Resp>> lock_call(std::shared_ptr<LockStub> stub, const CallAuth& auth, const char* method, Req req,
                                M m) {
  return stub_call<Req, Resp>(std::move(stub), auth, std::string("/zorq.lock.LockService/") + method, std::move(req),
                              std::move(m));
}

// A reply over the client's limit comes back as ResourceExhausted, which otherwise means "slow
// down" and is waited out and repeated; repeating cannot make the reply smaller, so it fails
// the call as an oversized message at once.
std::optional<ProtocolError> oversized_reply(const ::grpc::Status& status) {
  if (status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  // rfind with position 0 tests for a prefix: it matches only when the message starts with this
  // text. Any other ResourceExhausted gives nullopt and keeps its usual handling. The wording
  // comes from the gRPC library, so the match depends on it.
  if (status.error_message().rfind("Received message larger than max", 0) != 0) return std::nullopt;
  return ProtocolError(drav_base::error::Oversized{status.error_message()});
}

// A template because the repeated field may come from several reply types; it keeps the server's
// order, and an empty list gives an empty vector.
template <class List>
std::vector<types::LockData> locks_of(const List& list) {
  std::vector<types::LockData> out;
  for (const auto& l : list) out.push_back(from_wire(l));
  return out;
}
}  // namespace

// The connection is copied into both the client and the CallAuth. Moving it into one of them could
// leave the other with null, since the order in which arguments are evaluated is not fixed.
GRPCLock::GRPCLock(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<RepositoryAuthorization> record,
                   Context repository_id)
    : client_(connection, CallAuth{CallAuth::Kind::Repository, std::move(record), repository_id, connection}) {}

traits::Op<std::vector<types::LockData>> GRPCLock::lock(std::vector<types::LockResource> resources,
                                                        std::optional<std::string> owner) {
  // Capturing by reference works because the parameters are taken by value and live in this
  // coroutine's frame, as does the lambda itself, and the frame stays until the awaited run has
  // finished. Returning the running task without awaiting it would leave the references dangling.
  auto attempt = [&](std::shared_ptr<LockStub> stub,
                     const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::LockData>>> {
    DRAV_LOG_DEBUG(kLockTarget, "Locking " + std::to_string(resources.size()) + " resources");
    // The presence of an owner picks the rpc, not its content: an empty but present string still
    // goes to AdminLock. Without an owner the plain Lock request is sent, which has no owner set.
    if (owner) {
      lk::AdminLockRequest req;
      // The request is built anew inside the attempt because sending moves it away. The captured
      // resources are only read, so a repeated attempt sends the same list.
      for (const auto& r : resources) *req.add_resources() = to_wire(r);
      req.set_owner(*owner);
      auto calling = lock_call<lk::AdminLockRequest, lk::AdminLockResponse>(
          stub, auth, "AdminLock", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->AdminLock(c, q, r, std::move(d)); });
      auto reply = co_await std::move(calling);
      if (!reply.status.ok()) co_return reply.status;
      co_return locks_of(reply.response.locks());
    }
    lk::LockRequest req;
    for (const auto& r : resources) *req.add_resources() = to_wire(r);
    auto calling = lock_call<lk::LockRequest, lk::LockResponse>(stub, auth, "Lock", std::move(req),
                                                                       [](auto* a, auto* c, auto* q, auto* r, auto d) { a->Lock(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    co_return locks_of(reply.response.locks());
  };
  auto running = client_.run<std::vector<types::LockData>>(attempt, &oversized_reply);
  co_return co_await std::move(running);
}

traits::Op<std::vector<types::LockData>> GRPCLock::query(std::optional<Context> branch,
                                                         std::optional<std::string> owner,
                                                         std::optional<std::string> path) {
  auto attempt = [&](std::shared_ptr<LockStub> stub,
                     const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::LockData>>> {
    DRAV_LOG_DEBUG(kLockTarget, "Querying locks");
    lk::QueryRequest req;
    // Each filter is set only when given, and the given ones travel together in one request. With
    // none given, the request goes out empty.
    if (branch) req.set_branch(to_wire(*branch));
    if (owner) req.set_owner(*owner);
    if (path) req.set_path(*path);
    auto calling = lock_call<lk::QueryRequest, lk::QueryResponse>(stub, auth, "Query", std::move(req),
                                                                         [](auto* a, auto* c, auto* q, auto* r, auto d) { a->Query(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    co_return locks_of(reply.response.result());
  };
  auto running = client_.run<std::vector<types::LockData>>(attempt, &oversized_reply);
  co_return co_await std::move(running);
}

traits::Op<std::vector<types::LockData>> GRPCLock::status(std::vector<types::LockResource> resources) {
  auto attempt = [&](std::shared_ptr<LockStub> stub,
                     const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::LockData>>> {
    DRAV_LOG_DEBUG(kLockTarget, "Lock status of " + std::to_string(resources.size()) + " resources");
    lk::StatusRequest req;
    for (const auto& r : resources) *req.add_resources() = to_wire(r);
    auto calling = lock_call<lk::StatusRequest, lk::StatusResponse>(stub, auth, "Status", std::move(req),
                                                                           [](auto* a, auto* c, auto* q, auto* r, auto d) { a->Status(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // Holds whatever locks the server lists, so the result need not match the requested resources
    // in number or position.
    co_return locks_of(reply.response.locks());
  };
  auto running = client_.run<std::vector<types::LockData>>(attempt, &oversized_reply);
  co_return co_await std::move(running);
}

traits::Op<std::vector<types::LockResource>> GRPCLock::unlock(std::vector<types::LockResource> resources) {
  auto attempt = [&](std::shared_ptr<LockStub> stub,
                     const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::LockResource>>> {
    DRAV_LOG_DEBUG(kLockTarget, "Unlocking " + std::to_string(resources.size()) + " resources");
    lk::UnlockRequest req;
    for (const auto& r : resources) *req.add_resources() = to_wire(r);
    auto calling = lock_call<lk::UnlockRequest, lk::UnlockResponse>(stub, auth, "Unlock", std::move(req),
                                                                           [](auto* a, auto* c, auto* q, auto* r, auto d) { a->Unlock(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // The result is built from the resources in the reply, not from the argument, so a caller
    // should compare the two to learn which ones the server reported.
    std::vector<types::LockResource> out;
    for (const auto& r : reply.response.resources()) out.push_back(from_wire(r));
    co_return out;
  };
  auto running = client_.run<std::vector<types::LockResource>>(attempt, &oversized_reply);
  co_return co_await std::move(running);
}

// Same set-up as GRPCLock: repository authorization, with the connection copied because it is
// needed twice.
GRPCAdmin::GRPCAdmin(std::shared_ptr<GRPCConnection> connection, std::shared_ptr<RepositoryAuthorization> record,
                     Context repository_id)
    : client_(connection, CallAuth{CallAuth::Kind::Repository, std::move(record), repository_id, connection}) {}

// The reply carries nothing that is used here, so the attempt yields a bare true on an OK status,
// and run_done reports just completion or failure.
traits::Done GRPCAdmin::obliterate(Address address) {
  auto attempt = [&](std::shared_ptr<AdminStub> stub, const CallAuth& auth) -> rt::Task<Attempt<bool>> {
    DRAV_LOG_DEBUG(kAdminTarget, "Initiating remote obliterate for address " + address.to_string());
    // This service takes the zorq form of an address, hence to_zorq_address rather than
    // to_wire_address.
    zorq::model::ObliterateRequest req;
    *req.mutable_address() = to_zorq_address(address);
    auto calling = stub_call<zorq::model::ObliterateRequest, zorq::model::ObliterateResponse>(
        stub, auth, "/zorq.rpc.AdminService/Obliterate", std::move(req),
        [](auto* a, auto* c, auto* q, auto* r, auto d) { a->Obliterate(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    co_return true;
  };
  // No status function is passed here, so oversized_reply plays no part in this call.
  auto running = client_.run_done(attempt);
  co_return co_await std::move(running);
}

}  // namespace drav_transport::grpc
