// The server's branch records through the revision service of the repository's connection.
#include "drav_revision/branch/remote.h"

#include <atomic>

#include "drav_revision/branch/events.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/event_send.h"
#include "drav_transport/connection.h"

namespace drav_revision::branch {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

namespace {

using Client = std::shared_ptr<drav_transport::traits::Revision>;

drav_base::runtime::Task<Result<Client, BranchError>> revision_service(repository::ConnectionRef connection,
                                                                       Context repository_id) {
    auto opening = connection->revision(repository_id);
    auto client = co_await std::move(opening);
    if (!client) {
        co_return Result<Client, BranchError>(Err(drav_error_set::forward_error<BranchError>(
            std::move(client).error(), "Failed to connect to remote revision service")));
    }
    co_return Result<Client, BranchError>(client.value());
}

}  // namespace

BranchTask<BranchStatus> load_remote(repository::ConnectionRef connection, Context repository_id, Context branch) {
    using Out = Result<BranchStatus, BranchError>;
    auto opening = revision_service(std::move(connection), repository_id);
    auto client = co_await std::move(opening);
    if (!client) co_return Out(Err(std::move(client).error()));
    auto querying = client.value()->branch_query(branch, std::nullopt);
    auto answer = co_await std::move(querying);
    if (!answer) {
        if (answer.error().template get<kinds::NotFound>()) {
            co_return Out(Err(BranchError(kinds::BranchNotFound{branch.to_string()})));
        }
        co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(answer).error(),
                                                                     "Failed to get information from remote")));
    }
    co_return Out(BranchStatus{branch, answer.value().latest, answer.value().metadata, false, false});
}

BranchTask<Hash> load_remote_latest(repository::ConnectionRef connection, Context repository_id, Context branch) {
    using Out = Result<Hash, BranchError>;
    auto opening = revision_service(std::move(connection), repository_id);
    auto client = co_await std::move(opening);
    if (!client) co_return Out(Err(std::move(client).error()));
    auto querying = client.value()->branch_query(branch, std::nullopt);
    auto answer = co_await std::move(querying);
    // The callers fall back to the local head on any failure.
    if (!answer) co_return Out(Err(BranchError(kinds::BranchNotFound{branch.to_string()})));
    co_return Out(answer.value().latest);
}

BranchTask<std::vector<drav_transport::types::RemoteBranch>> list_remote(repository::ConnectionRef connection,
                                                                        Context repository_id) {
    using Out = Result<std::vector<drav_transport::types::RemoteBranch>, BranchError>;
    auto opening = revision_service(std::move(connection), repository_id);
    auto client = co_await std::move(opening);
    if (!client) co_return Out(Err(std::move(client).error()));
    auto listing = client.value()->branch_list();
    auto listed = co_await std::move(listing);
    if (!listed) {
        co_return Out(Err(
            drav_error_set::forward_error<BranchError>(std::move(listed).error(), "Failed to list branches on remote")));
    }
    co_return Out(std::move(listed).value());
}

BranchTask<void> list_remote_output(repository::RepositoryRef repository, bool required) {
    using Out = Result<void, BranchError>;
    auto connection = co_await repository->remote_connection();
    if (!connection) {
        if (!required) co_return Out();
        co_return Out(Err(
            drav_error_set::forward_error<BranchError>(std::move(connection).error(), "Failed to connect to remote")));
    }
    auto listing = list_remote(connection.value(), repository->id());
    auto listed = co_await std::move(listing);
    if (!listed) {
        if (!required) co_return Out();
        co_return Out(Err(std::move(listed).error()));
    }
    interface::send_event(list_begin_event(DRAV_BRANCH_LOCATION_REMOTE));
    std::uint64_t count = 0;
    for (const auto& remote : listed.value()) {
        ListEntry entry;
        entry.location = DRAV_BRANCH_LOCATION_REMOTE;
        entry.id = remote.id;
        entry.name = remote.name;
        entry.category = remote.category;
        entry.latest = remote.latest;
        for (const auto& point : remote.stack) entry.stack.push_back(StackEntry{point.revision, point.branch});
        entry.creator = remote.creator;
        entry.created = remote.created;
        interface::send_event(list_entry_event(entry));
        ++count;
    }
    interface::send_event(list_end_event(DRAV_BRANCH_LOCATION_REMOTE, count));
    co_return Out();
}

BranchTask<void> delete_remote(repository::ConnectionRef connection, Context repository_id, Context branch) {
    using Out = Result<void, BranchError>;
    auto opening = revision_service(std::move(connection), repository_id);
    auto client = co_await std::move(opening);
    if (!client) co_return Out(Err(std::move(client).error()));
    auto deleting = client.value()->branch_delete(branch);
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
        co_return Out(Err(
            drav_error_set::forward_error<BranchError>(std::move(deleted).error(), "Failed to delete branch on remote")));
    }
    co_return Out();
}

drav_base::runtime::Task<bool> check_local_deleted(repository::RepositoryRef repository, Hash metadata_hash,
                                                   std::optional<std::pair<std::string, Context>> named,
                                                   Context branch) {
    auto loading = load_metadata(repository, metadata_hash);
    auto record = co_await std::move(loading);
    if (!record) co_return false;
    auto stored = name(record.value());
    if (!stored) co_return false;
    if (named && named->first == stored.value()) co_return named->second != branch;
    auto looking = load_name_to_id_local(repository, stored.value());
    auto mapped = co_await std::move(looking);
    if (!mapped) co_return true;
    co_return mapped.value() != branch;
}

}  // namespace drav_revision::branch
