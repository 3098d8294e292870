// Deleting a branch locally (its name entry; the records stay) and setting its protection.
#include "drav_revision/branch/delete.h"

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/events.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/metadata/branch.h"
#include "drav_revision/repository/metadata.h"

namespace drav_revision::branch {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

BranchTask<void> delete_branch(repository::RepositoryRef repository, Context branch) {
    using Out = Result<void, BranchError>;
    if (instance::WorkingCopy* wc = repository->working_copy()) {
        auto loading = anchor::load_current_anchor(*wc);
        if (auto current = co_await std::move(loading); current && current.value().branch == branch) {
            co_return Out(Err(BranchError(kinds::DeleteCurrent{branch.to_string()})));
        }
    }
    std::string branch_name;
    auto reading = metadata_of(repository, branch);
    if (auto record = co_await std::move(reading)) {
        if (auto stored = name(record.value())) branch_name = stored.value();
        const std::string label = branch_name.empty() ? branch.to_string() : branch_name;
        if (auto protect = record.value().get_bool("protect"); protect && protect.value()) {
            co_return Out(Err(BranchError(kinds::DeleteProtected{label})));
        }
        auto hashing = repository::metadata_hash(repository);
        if (auto hash = co_await std::move(hashing)) {
            auto describing = repository::metadata(repository, hash.value());
            if (auto described = co_await std::move(describing); described && described.value().default_branch == branch) {
                co_return Out(Err(BranchError(kinds::DeleteDefault{label})));
            }
        }
        // A branch without a stack is a root branch, which counts as the default branch.
        if (stack(record.value()).empty()) co_return Out(Err(BranchError(kinds::DeleteDefault{label})));
    }
    if (branch_name.empty()) co_return Out(Err(BranchError(kinds::BranchNotFound{branch.to_string()})));
    auto looking = load_name_to_id(repository, branch_name);
    auto mapped = co_await std::move(looking);
    if (!mapped) co_return Out(Err(std::move(mapped).error()));
    if (mapped.value() != branch) co_return Out(Err(BranchError(kinds::BranchNotFound{branch_name})));
    auto removing = remove_name_to_id(repository, branch_name);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
    interface::send_event(name_event(DRAV_EVENT_BRANCH_DELETED, branch_name));
    co_return Out();
}

BranchTask<void> set_protect(repository::RepositoryRef repository, Context branch, bool protect) {
    using Out = Result<void, BranchError>;
    auto connection = co_await repository->remote_connection();
    if (connection) {
        const std::uint8_t value = protect ? 1 : 0;
        auto setting = metadata::branch::set(repository, branch, {"protect"}, {{value}},
                                             {metadata::MetadataValueType::boolean});
        auto set = co_await std::move(setting);
        if (!set) {
            co_return Out(Err(drav_error_set::forward_error<BranchError>(
                std::move(set).error(),
                protect ? "Failed to protect branch on remote" : "Failed to unprotect branch on remote")));
        }
    } else if (connection.error().get<kinds::NoRemote>()) {
        auto reading = metadata_of(repository, branch);
        auto record = co_await std::move(reading);
        if (!record) co_return Out(Err(std::move(record).error()));
        record.value().set_bool("protect", protect);
        auto storing = metadata_store(repository, branch, record.value());
        if (auto stored = co_await std::move(storing); !stored) co_return Out(Err(std::move(stored).error()));
    } else {
        // A configured server that cannot be reached would restore the old value at the next
        // fetch of the branch's metadata, so nothing is changed.
        co_return Out(Err(BranchError(kinds::Disconnected{})));
    }
    auto hashing = metadata_hash(repository, branch);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return Out(Err(std::move(hash).error()));
    auto loading = load_metadata(repository, hash.value());
    auto record = co_await std::move(loading);
    if (!record) {
        co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(record).error(),
                                                                     "Failed to load branch metadata")));
    }
    auto stored_name = name(record.value());
    if (!stored_name) co_return Out(Err(std::move(stored_name).error()));
    interface::send_event(
        name_event(protect ? DRAV_EVENT_BRANCH_PROTECTED : DRAV_EVENT_BRANCH_UNPROTECTED, stored_name.value()));
    co_return Out();
}

}  // namespace drav_revision::branch
