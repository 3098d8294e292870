#include "drav_revision/branch/resolve.h"

#include <utility>

#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/connection.h"

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

namespace {

// The server's record of the specifier, by id or by name.
BranchTask<BranchStatus> ask_server(repository::RepositoryRef context, const std::string& specifier,
                                    std::optional<Context> id) {
    using Out = Result<BranchStatus, BranchError>;
    auto connection = co_await context->remote_connection();
    if (!connection) co_return Out(Err(BranchError(kinds::BranchNotFound{specifier})));
    auto opening = connection.value()->revision(context->id());
    auto client = co_await std::move(opening);
    if (!client) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(client).error(),
                                                                     "Failed to connect to remote revision service")));
    }
    auto querying = id ? client.value()->branch_query(*id, std::nullopt)
                       : client.value()->branch_query(std::nullopt, specifier);
    auto answer = co_await std::move(querying);
    if (!answer) {
        if (answer.error().template get<kinds::NotFound>()) {
            co_return Out(Err(BranchError(kinds::BranchNotFound{specifier})));
        }
        co_return Out(Err(BranchError::internal_with_context(std::move(answer).error(),
                                                             "Failed to get information from remote")));
    }
    co_return Out(BranchStatus{answer.value().id, answer.value().latest, answer.value().metadata, false, false});
}

}  // namespace

BranchTask<BranchStatus> resolve_status(std::shared_ptr<repository::RepositoryContext> context,
                                        std::string specifier) {
    using Out = Result<BranchStatus, BranchError>;
    const auto& options = interface::execution_context()->options();
    const std::optional<Context> as_id = id_of_text(specifier);

    if (options.remote != 0) {
        auto asking = ask_server(context, specifier, as_id);
        co_return co_await std::move(asking);
    }

    if (options.local != 0) {
        Context id;
        if (as_id) {
            id = *as_id;
        } else {
            auto looking = load_name_to_id_local(context, specifier);
            auto found = co_await std::move(looking);
            if (!found) co_return Out(Err(std::move(found).error()));
            id = found.value();
        }
        auto loading = mutable_load(context, "branch-metadata", id);
        auto meta = co_await std::move(loading);
        if (!meta) {
            co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(meta).error(),
                                                                         "loading branch metadata locally")));
        }
        Hash latest;
        auto heading = mutable_load(context, "branch-head", id);
        if (auto head = co_await std::move(heading)) latest = head.value();
        std::optional<std::pair<std::string, Context>> named;
        if (!as_id) named = std::make_pair(specifier, id);
        auto checking = check_local_deleted(context, meta.value(), std::move(named), id);
        const bool deleted = co_await std::move(checking);
        co_return Out(BranchStatus{id, latest, meta.value(), true, deleted});
    }

    Context id;
    if (as_id) {
        id = *as_id;
    } else {
        auto looking = load_name_to_id(context, specifier);
        auto found = co_await std::move(looking);
        if (!found) {
            auto asking = ask_server(context, specifier, std::nullopt);
            co_return co_await std::move(asking);
        }
        id = found.value();
    }
    auto hashing = metadata_hash(context, id);
    auto meta = co_await std::move(hashing);
    if (meta) {
        Hash latest;
        auto heading = load_latest(context, id);
        if (auto head = co_await std::move(heading)) latest = head.value();
        auto checking = check_local_deleted(context, meta.value(), std::nullopt, id);
        const bool deleted = co_await std::move(checking);
        co_return Out(BranchStatus{id, latest, meta.value(), true, deleted});
    }
    if (auto connection = co_await context->remote_connection()) {
        auto asking = load_remote(connection.value(), context->id(), id);
        if (auto remote = co_await std::move(asking)) co_return Out(remote.value());
    }
    co_return Out(BranchStatus{id, Hash(), Hash(), false, false});
}

rt::Task<Result<Context, BranchError>> resolve(std::shared_ptr<repository::RepositoryContext> context,
                                               std::string specifier) {
    using Out = Result<Context, BranchError>;
    auto resolving = resolve_status(std::move(context), std::move(specifier));
    auto status = co_await std::move(resolving);
    if (!status) co_return Out(Err(std::move(status).error()));
    co_return Out(status.value().id);
}

std::string no_branch_named(std::string_view record) {
    return "no branch was named: the branch field of " + std::string(record) +
           " is empty; it takes the name or the id of a branch";
}

}  // namespace drav_revision::branch
