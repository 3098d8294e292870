/*
 * Implements the revision client for one repository: creating, deleting, querying, pushing and
 * listing branches, paging through revisions, and reading or replacing branch metadata. Each
 * method hands an attempt coroutine to the shared client runner; the attempt builds the request,
 * awaits one rpc, returns a bad status first and then converts the reply with from_wire and its
 * relatives. The local call helper can also pick up a piece of response metadata, which only
 * revision_list asks for. Debug lines are mostly written inside the attempts, so a repeated
 * attempt logs again.
 */
#include "drav_transport/grpc/clients.h"
#include "drav_transport/grpc/conversions.h"

namespace drav_transport::grpc {

namespace rev = drav::revision::v1;
using Stub = rev::RevisionService::Stub;

namespace {
constexpr const char* kTarget = "drav_transport::grpc::revision_client";

// Joins the service prefix and the method name, so "BranchPush" becomes
// "/drav.revision.v1.RevisionService/BranchPush". It then wraps the given stub call so that the
// completion callback passes through here first.
template <class Req, class Resp, class M>
rt::Task<Reply<Resp>> call(std::shared_ptr<Stub> stub, const CallAuth& auth, const char* method, Req req, M m,
                           std::shared_ptr<std::string> strategy = nullptr) {
  // With `strategy`, the list strategy the service names in its metadata is kept there.
  return stub_call<Req, Resp>(
      std::move(stub), auth, std::string("/drav.revision.v1.RevisionService/") + method, std::move(req),
      [m, strategy](auto* a, auto* c, auto* q, auto* r, auto done) {
        // Runs when the rpc completes. The metadata is read before done is called, because done
        // hands the result on: the waiting code may then look at the string, and the call context
        // need not outlive that point. The shared pointer is captured by value, so the string
        // exists even if the caller has let go of its copy.
        m(a, c, q, r, [c, strategy, done](::grpc::Status s) {
          if (strategy) {
            auto read = [&](const auto& map) {
              // gRPC metadata keys are lower case, so the key must be written that way to be
              // found. The value is a view that need not end in a zero byte, hence the copy by
              // pointer and size.
              auto it = map.find("x-drav-revision-list-strategy");
              if (it != map.end()) *strategy = std::string(it->second.data(), it->second.size());
            };
            // The initial metadata is read first and the trailing second, so if both hold the key
            // the trailing value wins. If neither does, the string stays empty, which
            // revision_list takes as no strategy named.
            read(c->GetServerInitialMetadata());
            read(c->GetServerTrailingMetadata());
          }
          done(std::move(s));
        });
      });
}

// Log text only: a name main gives Some("main") with its quotes, and no name gives None, so an
// empty name can be told from an absent one.
std::string optional_text(const std::optional<std::string>& s) { return s ? "Some(\"" + *s + "\")" : "None"; }
std::string optional_id(const std::optional<Context>& c) { return c ? "Some(" + c->to_string() + ")" : "None"; }
}  // namespace

// The repository id is kept as a member for the log text in branch_query and also goes into the
// CallAuth. The connection is copied because the client and the CallAuth both need it.
GRPCRevision::GRPCRevision(std::string auth_url, std::string identity, std::shared_ptr<GRPCConnection> connection,
                           std::shared_ptr<RepositoryAuthorization> record, Context repository_id)
    : auth_url_(std::move(auth_url)),
      identity_(std::move(identity)),
      repository_id_(repository_id),
      client_(connection, CallAuth{CallAuth::Kind::Repository, std::move(record), repository_id, connection}) {}

traits::Op<Hash> GRPCRevision::branch_create(Context id, std::string name, std::string category, std::string creator,
                                             std::vector<types::BranchPoint> stack) {
  // Captures by reference, which relies on the outer coroutine: it owns the parameters and this
  // lambda, and awaits the run before its frame goes away. The same holds for the other methods
  // here that capture this way.
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<Hash>> {
    DRAV_LOG_DEBUG(kTarget, "Creating remote branch " + name + " (" + id.to_string() + ") with stack of " +
                                std::to_string(stack.size()) + " points");
    rev::BranchCreateRequest req;
    req.set_id(to_wire(id));
    req.set_name(name);
    req.set_creator(creator);
    req.set_category(category);
    // The points are added in the caller's order, so the order of the stack is part of the
    // request.
    for (const auto& p : stack) *req.add_stack() = to_wire(p);
    auto calling = call<rev::BranchCreateRequest, rev::BranchCreateResponse>(
        stub, auth, "BranchCreate", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchCreate(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // The result is taken from the branch message, so a reply without it is an internal error
    // rather than a hash made from an empty field.
    if (!reply.response.has_branch()) co_return ProtocolError::internal("BranchCreate response missing branch");
    // Gives back the latest revision the server reports for the new branch, not its id, which the
    // caller chose.
    co_return hash_from_wire(reply.response.branch().latest());
  };
  auto running = client_.run<Hash>(attempt);
  co_return co_await std::move(running);
}

traits::Done GRPCRevision::branch_delete(Context id) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<bool>> {
    DRAV_LOG_DEBUG(kTarget, "Deleting remote branch " + id.to_string());
    rev::BranchDeleteRequest req;
    req.set_id(to_wire(id));
    auto calling = call<rev::BranchDeleteRequest, rev::BranchDeleteResponse>(
        stub, auth, "BranchDelete", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchDelete(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // Nothing in the reply is read; true only marks success for run_done.
    co_return true;
  };
  auto running = client_.run_done(attempt);
  co_return co_await std::move(running);
}

traits::Op<types::BranchQueryResult> GRPCRevision::branch_query(std::optional<Context> id,
                                                                std::optional<std::string> name) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::BranchQueryResult>> {
    // Built once and used for both log lines, so that the start and the completion of a query can
    // be matched by their text.
    const std::string what = "Query branch: id[" + optional_id(id) + "] / name[" + optional_text(name) +
                             "] in repository " + repository_id_.to_string();
    DRAV_LOG_DEBUG(kTarget, what);
    rev::BranchGetRequest req;
    // An id takes precedence: when both are given, the name appears in the log but is not sent.
    // With neither, an empty name is sent and the answer is left to the server.
    if (id)
      req.set_id(to_wire(*id));
    else
      req.set_name(name.value_or(""));
    auto calling = call<rev::BranchGetRequest, rev::BranchGetResponse>(
        stub, auth, "BranchGet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchGet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    if (!reply.response.has_branch()) co_return ProtocolError::internal("BranchGet response missing branch");
    const auto& b = reply.response.branch();
    types::BranchQueryResult out{context_from_wire(b.id()), hash_from_wire(b.latest()), hash_from_wire(b.metadata())};
    // If the reply has an all-zero id, the id that was asked for is put in its place. This needs
    // an id in the query; after a lookup by name the zero id is returned as it came.
    if (out.id.is_zero() && id) out.id = *id;
    DRAV_LOG_DEBUG(kTarget, what + " complete: ID " + out.id.to_string() + " latest " + out.latest.to_string() +
                                " metadata " + out.metadata.to_string());
    co_return out;
  };
  auto running = client_.run<types::BranchQueryResult>(attempt);
  co_return co_await std::move(running);
}

traits::Op<types::BranchPushResult> GRPCRevision::branch_push(Context branch, Hash revision, bool force,
                                                              bool fast_forward_merge) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<types::BranchPushResult>> {
    DRAV_LOG_DEBUG(kTarget, "Pushing branch: " + branch.to_string() + " at " + revision.to_string());
    rev::BranchPushRequest req;
    req.set_branch_id(to_wire(branch));
    req.set_revision_signature(to_wire(revision));
    // Both flags are passed on unchanged, even when both are true; how they combine is decided by
    // the server.
    req.set_force(force);
    req.set_fast_forward_merge(fast_forward_merge);
    auto calling = call<rev::BranchPushRequest, rev::BranchPushResponse>(
        stub, auth, "BranchPush", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchPush(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    const auto& r = reply.response;
    // Signature and number are those in the reply, so a caller should carry on with them rather
    // than with the revision it pushed, above all when fast_forward_merged is true.
    types::BranchPushResult out{hash_from_wire(r.revision_signature()), r.revision_number(), r.fast_forward_merged(),
                                std::nullopt};
    // The message has field presence, so an empty text that was sent stays distinct from no
    // message, which remains nullopt.
    if (r.has_message()) out.message = r.message();
    co_return out;
  };
  auto running = client_.run<types::BranchPushResult>(attempt);
  co_return co_await std::move(running);
}

traits::Op<std::vector<types::RemoteBranch>> GRPCRevision::branch_list() {
  auto attempt = [](std::shared_ptr<Stub> stub,
                    const CallAuth& auth) -> rt::Task<Attempt<std::vector<types::RemoteBranch>>> {
    DRAV_LOG_DEBUG(kTarget, "List branches");
    // Server streams have their own helper and take the full path. The lambda holds the stub by
    // value, so the stub lives as long as the function that opens the stream.
    auto calling = server_stream<rev::BranchListResponse>(
        "/drav.revision.v1.RevisionService/BranchList", auth, rev::BranchListRequest{},
        [stub](::grpc::ClientContext* c, const rev::BranchListRequest& q) { return stub->BranchList(c, q); });
    auto reply = co_await std::move(calling);
    // A failed stream returns its status and no branches, so a caller never mistakes a partial
    // list for the full one.
    if (!reply.status.ok()) co_return reply.status;
    std::vector<types::RemoteBranch> out;
    // Messages without a branch are passed over; the others keep the order of the stream.
    for (const auto& item : reply.response)
      if (item.has_branch()) out.push_back(from_wire(item.branch()));
    co_return out;
  };
  auto running = client_.run<std::vector<types::RemoteBranch>>(attempt);
  co_return co_await std::move(running);
}

traits::Op<types::RevisionListResponse> GRPCRevision::revision_list(types::RevisionListStart start) {
  auto attempt = [&](std::shared_ptr<Stub> stub,
                     const CallAuth& auth) -> rt::Task<Attempt<types::RevisionListResponse>> {
    rev::RevisionListRequest req;
    // The start is either a branch with a revision number or a signature. Only the matching part
    // of the request is filled, so the server sees a single starting point.
    if (auto* n = std::get_if<types::RevisionListNumber>(&start)) {
      req.mutable_number()->set_branch_id(to_wire(n->branch));
      req.mutable_number()->set_number(n->number);
    } else {
      req.set_signature(to_wire(std::get<Hash>(start)));
    }
    // Made afresh for each attempt, so a strategy named in an earlier reply cannot show up in the
    // log of a later one.
    auto strategy = std::make_shared<std::string>();
    auto calling = call<rev::RevisionListRequest, rev::RevisionListResponse>(
        stub, auth, "RevisionList", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->RevisionList(c, q, r, std::move(d)); }, strategy);
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    if (!strategy->empty()) {
      bool printable = true;
      // Only the bytes 0x20 to 0x7e pass, so a line break or control byte in the server's text
      // cannot get into the log; one such byte turns the whole text into "unknown". The loop
      // variable is unsigned so that bytes from 0x80 up do not compare as negative numbers.
      for (unsigned char c : *strategy) printable = printable && c >= 0x20 && c < 0x7f;
      DRAV_LOG_DEBUG(kTarget, "Revision list strategy: " + (printable ? *strategy : std::string("unknown")));
    }
    types::RevisionListResponse out;
    for (const auto& item : reply.response.items()) out.items.push_back(from_wire(item));
    // The two signatures are set independently and only when the server sent them. A caller must
    // test each before using it as the start of a further revision_list call in that direction.
    if (reply.response.has_signature_forward()) out.signature_forward = hash_from_wire(reply.response.signature_forward());
    if (reply.response.has_signature_backward())
      out.signature_backward = hash_from_wire(reply.response.signature_backward());
    co_return out;
  };
  auto running = client_.run<types::RevisionListResponse>(attempt);
  co_return co_await std::move(running);
}

traits::Op<Hash> GRPCRevision::branch_metadata_get(Context id) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<Hash>> {
    DRAV_LOG_DEBUG(kTarget, "Getting branch metadata for " + id.to_string());
    rev::BranchMetadataGetRequest req;
    req.set_id(to_wire(id));
    auto calling = call<rev::BranchMetadataGetRequest, rev::BranchMetadataGetResponse>(
        stub, auth, "BranchMetadataGet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchMetadataGet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    // Converted without a presence check, so the reply's field is taken as it stands.
    co_return hash_from_wire(reply.response.metadata());
  };
  auto running = client_.run<Hash>(attempt);
  co_return co_await std::move(running);
}

traits::Op<std::pair<bool, Hash>> GRPCRevision::branch_metadata_set(Context id, Hash expected, Hash new_value) {
  auto attempt = [&](std::shared_ptr<Stub> stub, const CallAuth& auth) -> rt::Task<Attempt<std::pair<bool, Hash>>> {
    DRAV_LOG_DEBUG(kTarget, "Setting branch metadata for " + id.to_string());
    rev::BranchMetadataSetRequest req;
    req.set_id(to_wire(id));
    // The server gets the expected value along with the new one and answers with the hash it
    // reports as current. A caller whose expected value is out of date can take that hash for its
    // next try.
    req.set_expected_metadata(to_wire(expected));
    req.set_metadata(to_wire(new_value));
    auto calling = call<rev::BranchMetadataSetRequest, rev::BranchMetadataSetResponse>(
        stub, auth, "BranchMetadataSet", std::move(req), [](auto* a, auto* c, auto* q, auto* r, auto d) { a->BranchMetadataSet(c, q, r, std::move(d)); });
    auto reply = co_await std::move(calling);
    if (!reply.status.ok()) co_return reply.status;
    const Hash now = hash_from_wire(reply.response.metadata());
    // The flag is worked out here, not sent by the server: it says whether the reported hash
    // equals new_value. Asked to replace A with B, a reply of B gives {true, B} and a reply of C
    // gives {false, C}. It is also true if the metadata already was B, so it does not prove that
    // this call made the change.
    co_return std::pair<bool, Hash>{now == new_value, now};
  };
  auto running = client_.run<std::pair<bool, Hash>>(attempt);
  co_return co_await std::move(running);
}

}  // namespace drav_transport::grpc
