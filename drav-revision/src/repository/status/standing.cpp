// Where the working copy's branch stands: its name, its local and remote heads, the last
// revision merged in from its parent branch, and whether either head is ahead of the other.
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/switch/find.h"
#include "status_phases.h"

namespace drav_revision::repository::status {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::repository::status";
constexpr const char* kFindTarget = "drav_revision::find";

template <class E>
StatusError forwarded(E&& error, const char* context) {
    return drav_error_set::forward_error<StatusError>(std::forward<E>(error), context);
}

// The server's latest revision of the branch, and what the server said about it.
StatusTask<void> read_remote(const std::shared_ptr<RepositoryContext>& repository, BranchStanding& standing) {
    using Out = StatusResult<void>;
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return Out();
    auto asking = branch::load_remote(connection.value(), repository->id(), standing.branch);
    auto answered = co_await std::move(asking);
    if (!answered) {
        // A server that does not know the branch still answered for it.
        standing.remote_authorized = answered.error().get<kinds::BranchNotFound>() != nullptr;
        co_return Out();
    }
    standing.remote_branch_exist = true;
    standing.remote_authorized = true;
    standing.remote = answered.value().latest;
    auto opening = state::State::deserialize(repository, standing.remote);
    auto opened = co_await std::move(opening);
    if (opened) {
        standing.has_remote_state = true;
        standing.remote_number = opened.value()->revision_number();
    }
    co_return Out();
}

// The last revision of the parent branch `parent` merged into the history of `start`: the
// nearest merge on the first-parent chain whose merged revision was made on `parent`, or the
// branch point when no such merge comes first. Zero when the walk finds neither.
StatusTask<Hash> last_merged_from_parent(const std::shared_ptr<RepositoryContext>& repository, Hash start,
                                         Hash branch_point, Context parent) {
    using Out = StatusResult<Hash>;
    Hash from = start;
    while (!from.is_zero()) {
        auto walking = find::find_revision_from(repository, from, std::nullopt, false,
                                                [branch_point](const state::State& state, const metadata::Metadata*) {
                                                    return !state.parent_other().is_zero() ||
                                                                   state.revision() == branch_point
                                                               ? find::Verdict::match
                                                               : find::Verdict::keep_going;
                                                });
        auto walked = co_await std::move(walking);
        if (!walked) co_return Out(Hash());
        const Hash found = walked.value().state;
        if (found == branch_point) {
            DRAV_LOG_DEBUG(kFindTarget, "Found branch point " + found.to_string() + " as last merged in from parent branch");
            co_return Out(found);
        }
        auto loading = state::State::deserialize(repository, found);
        auto merge = co_await std::move(loading);
        if (!merge) co_return Out(Err(forwarded(std::move(merge).error(), "deserializing branch state")));
        auto loading_parent = state::State::deserialize(repository, merge.value()->parent_other());
        auto merged = co_await std::move(loading_parent);
        if (!merged) co_return Out(Err(forwarded(std::move(merged).error(), "deserializing parent state")));
        auto reading = metadata::Metadata::deserialize(repository, merged.value()->metadata_hash());
        auto record = co_await std::move(reading);
        if (!record) co_return Out(Err(forwarded(std::move(record).error(), "deserializing parent metadata")));
        auto recorded = record.value().get_branch();
        if (!recorded) co_return Out(Err(forwarded(std::move(recorded).error(), "reading parent branch from metadata")));
        if (recorded.value() == parent) {
            const Hash value = merged.value()->revision();
            DRAV_LOG_DEBUG(kFindTarget, "Found revision " + value.to_string() + " as last merged in from parent branch");
            co_return Out(value);
        }
        from = merge.value()->parent_self();
    }
    co_return Out(Hash());
}

}  // namespace

std::pair<bool, bool> ahead_flags(const BranchStanding& b) {
    // The server answered that it does not know the branch: every revision of it is one the
    // server lacks (a branch never pushed), and the server has none the copy lacks.
    if (b.remote_authorized && !b.remote_branch_exist) return {!b.local.is_zero(), false};
    if (b.local == b.remote || !b.has_remote_state) return {false, false};
    if (!b.head_flag) return {false, b.local_number < b.remote_number};
    if (b.local_number <= b.remote_number) return {true, true};
    return {true, b.last_sync != b.remote};
}

const char* standing_text(bool local_ahead, bool remote_ahead) {
    if (local_ahead && remote_ahead) return "divergent";
    if (local_ahead) return "local ahead";
    if (remote_ahead) return "remote ahead";
    return "synchronized";
}

StatusTask<BranchStanding> branch_standing(std::shared_ptr<RepositoryContext> repository, Context branch_id,
                                           std::shared_ptr<state::State> current, bool sync_point) {
    using Out = StatusResult<BranchStanding>;
    BranchStanding standing;
    standing.branch = branch_id;

    // The branch's metadata: its name and the stack of branches it was made from. Read from
    // the local record, else the server's, without storing what the server gave: status may
    // run without the write token.
    auto loading = branch::metadata_local_or_remote(repository, branch_id);
    auto record = co_await std::move(loading);
    if (!record) co_return Out(Err(forwarded(std::move(record).error(), "loading branch metadata")));
    auto condensing = branch::branch_metadata(repository, branch_id, record.value());
    auto condensed = co_await std::move(condensing);
    if (!condensed) co_return Out(Err(forwarded(std::move(condensed).error(), "loading branch info")));
    standing.name = condensed.value().name;
    const branch::Stack stack = branch::stack(record.value());

    // The local head; a head that cannot be read counts as none.
    auto heading = branch::load_latest(repository, branch_id);
    if (auto head = co_await std::move(heading)) standing.local = head.value();
    auto opening = state::State::deserialize(repository, standing.local);
    auto local = co_await std::move(opening);
    if (!local) co_return Out(Err(forwarded(std::move(local).error(), "deserializing local state")));
    standing.local_number = local.value()->revision_number();

    auto remote = read_remote(repository, standing);
    if (auto read = co_await std::move(remote); !read) co_return Out(Err(std::move(read).error()));

    if (sync_point && !stack.empty() && !stack.front().branch_point.is_zero()) {
        auto searching = last_merged_from_parent(repository, current->revision(), stack.front().branch_point,
                                                 stack.front().parent);
        auto searched = co_await std::move(searching);
        if (!searched) co_return Out(Err(std::move(searched).error()));
        standing.merged_from_parent = searched.value();
    }

    auto syncing = branch::load_last_sync(repository, branch_id);
    if (auto synced = co_await std::move(syncing)) standing.last_sync = synced.value();
    // A head whose status cannot be read is taken as holding changes the server lacks.
    auto checking = branch::load_latest_divergent(repository, branch_id);
    auto checked = co_await std::move(checking);
    standing.head_flag = checked ? checked.value() : true;

    const auto [local_ahead, remote_ahead] = ahead_flags(standing);
    standing.local_ahead = local_ahead;
    standing.remote_ahead = remote_ahead;
    DRAV_LOG_DEBUG(kTarget, std::string("Branch is ") + standing_text(local_ahead, remote_ahead) + ", remote LATEST " +
                                standing.remote.to_string() + ", local LATEST " + standing.local.to_string() +
                                ", last sync " + standing.last_sync.to_string());
    co_return Out(std::move(standing));
}

}  // namespace drav_revision::repository::status
