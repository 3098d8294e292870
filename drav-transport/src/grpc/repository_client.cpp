/*
 * Implements the repository client: creating, deleting, looking up and listing repositories, and
 * reading or replacing a repository's metadata hash. Each method wraps one rpc in an attempt
 * coroutine and awaits the shared client runner with it. Inside the attempt the order is fixed:
 * build the request, await the reply, return a bad status, check for the required message,
 * convert. Single calls go through the local call helper, while the listing reads a server stream.
 * Authorization is of the user kind, and each call that concerns one repository names it in the
 * request.
 */
#include "drav_transport/grpc/clients.h"
#include "drav_transport/grpc/conversions.h"

namespace drav_transport::grpc {

namespace repo = drav::repository::v1;
using Stub = repo::RepositoryService::Stub;

namespace {
// Builds the full method path, so "RepositoryGet" becomes
// "/drav.repository.v1.RepositoryService/RepositoryGet". The name passed here and the stub method
// inside the lambda have to be changed together.
template <class Req, class Resp, class M>
rt::Task<Reply<Resp>> call(std::shared_ptr<Stub> stub, const CallAuth& auth, const char* method, Req req, M m) {
  return stub_call<Req, Resp>(std::move(stub), auth, std::string("/drav.repository.v1.RepositoryService/") + method,
                              std::move(req), std::move(m));
}
}  // namespace

// A default Context fills the repository slot of the CallAuth, since this client is not tied to
// one repository. The connection is copied into both places that need it, while the strings and
// the record are used once and can be moved.
GRPCRepository::GRPCRepository(std::string auth_url, std::string identity, std::shared_ptr<GRPCConnection> connection,
                               std::shared_ptr<RepositoryAuthorization> record)
    : auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      client_(connection, CallAuth{CallAuth::Kind::User, std::move(record), Context(), connection}) {}

traits::Op<types::RepositoryData> GRPCRepository::create(Context id, std::string name, std::string description,
                                                         Context default_branch_id, std::string default_branch_name,
                                                         std::optional<std::string> creator) {
  // The captured parameters live in the frame of the outer coroutine, which awaits the run before
  // it ends, so the references hold across each suspension of the attempt. They are copied into
  // the request and not moved, so that another attempt would find them unchanged.
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::RepositoryData>> {
    repo::RepositoryCreateRequest req;
    req.set_id(to_wire(id));
    req.set_name(name);
    req.set_description(description);
    req.set_default_branch_id(to_wire(default_branch_id));
    req.set_default_branch_name(default_branch_name);
    // An absent creator is sent as an empty string, so the request does not tell the two apart.
    req.set_creator(creator.value_or(""));
    auto calling = call<repo::RepositoryCreateRequest, repo::RepositoryCreateResponse>(
        stub, auth, "RepositoryCreate", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RepositoryCreate(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // A successful create must describe the new repository. An OK status without one is reported
    // as an internal error, since there would be no id or name to return.
    if (!reply.response.has_repository())
      co_return ProtocolError::internal("RepositoryCreate response missing repository");
    co_return from_wire(reply.response.repository());
  };
  auto running = client_.run<types::RepositoryData>(attempt);
  co_return co_await std::move(running);
}

// The delete reply has no content that is read, so an OK status becomes true and run_done drops
// the value.
traits::Done GRPCRepository::remove(Context id) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<bool>> {
    repo::RepositoryDeleteRequest req;
    req.set_id(to_wire(id));
    auto calling = call<repo::RepositoryDeleteRequest, repo::RepositoryDeleteResponse>(
        stub, auth, "RepositoryDelete", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RepositoryDelete(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    co_return true;
  };
  auto running = client_.run_done(attempt);
  co_return co_await std::move(running);
}

traits::Op<types::RepositoryData> GRPCRepository::query(std::variant<Context, std::string> id_or_name) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::RepositoryData>> {
    repo::RepositoryGetRequest req;
    // Exactly one of id and name is set, following the alternative the variant holds. A name that
    // happens to look like an id is still sent as a name.
    if (auto* id = std::get_if<Context>(&id_or_name))
      req.set_id(to_wire(*id));
    else
      req.set_name(std::get<std::string>(id_or_name));
    auto calling = call<repo::RepositoryGetRequest, repo::RepositoryGetResponse>(
        stub, auth, "RepositoryGet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RepositoryGet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // For a lookup, an OK reply without a repository means there is no match, so it becomes
    // NotFound. In create the same gap is an internal error.
    if (!reply.response.has_repository()) co_return ProtocolError(drav_base::error::NotFound{});
    co_return from_wire(reply.response.repository());
  };
  auto running = client_.run<types::RepositoryData>(attempt);
  co_return co_await std::move(running);
}

traits::Op<std::vector<types::RepositoryData>> GRPCRepository::list() {
  auto attempt = [](std::shared_ptr<Stub> stub,
                    const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::RepositoryData>>> {
    // The stream helper takes the whole path, so the call helper above is not used. The stub is
    // captured by value, which keeps it alive for as long as the opening function exists.
    auto calling = server_stream<repo::RepositoryListResponse>(
        "/drav.repository.v1.RepositoryService/RepositoryList", auth, repo::RepositoryListRequest{},
        [stub](::grpc::ClientContext* c, const repo::RepositoryListRequest& q) { return stub->RepositoryList(c, q); });
    auto reply = co_await std::move(calling);
    // Checked before any item is used: if the stream ends in an error, the items already received
    // are dropped rather than returned as a short list.
    if (!reply.status.ok()) co_return reply.status;
    std::vector<types::RepositoryData> out;
    // Items that carry no repository are skipped, so the result can be shorter than the number of
    // messages; no items at all give an empty vector.
    for (const auto& item : reply.response)
      if (item.has_repository()) out.push_back(from_wire(item.repository()));
    co_return out;
  };
  auto running = client_.run<std::vector<types::RepositoryData>>(attempt);
  co_return co_await std::move(running);
}

traits::Op<Hash> GRPCRepository::metadata_get(Context id) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<Hash>> {
    repo::RepositoryMetadataGetRequest req;
    req.set_id(to_wire(id));
    auto calling = call<repo::RepositoryMetadataGetRequest, repo::RepositoryMetadataGetResponse>(
        stub, auth, "RepositoryMetadataGet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RepositoryMetadataGet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // The hash is converted as received, with no presence check, unlike the repository message in
    // create and query.
    co_return hash_from_wire(reply.response.metadata());
  };
  auto running = client_.run<Hash>(attempt);
  co_return co_await std::move(running);
}

traits::Op<types::MetadataSetReply> GRPCRepository::metadata_set(Context id, Hash expected, Hash new_value) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::MetadataSetReply>> {
    repo::RepositoryMetadataSetRequest req;
    req.set_id(to_wire(id));
    // Both the value the caller believes is current and the replacement are sent, which leaves the
    // comparison to the server. A caller normally takes expected from an earlier metadata_get.
    req.set_expected_metadata(to_wire(expected));
    req.set_metadata(to_wire(new_value));
    auto calling = call<repo::RepositoryMetadataSetRequest, repo::RepositoryMetadataSetResponse>(
        stub, auth, "RepositoryMetadataSet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RepositoryMetadataSet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // Returns the hash the server reports and does not compare it with new_value. An OK status
    // therefore does not say by itself that the new value is in place; the caller has to compare.
    // GRPCRevision::branch_metadata_set makes that comparison itself.
    co_return types::MetadataSetReply{hash_from_wire(reply.response.metadata())};
  };
  auto running = client_.run<types::MetadataSetReply>(attempt);
  co_return co_await std::move(running);
}

}  // namespace drav_transport::grpc
