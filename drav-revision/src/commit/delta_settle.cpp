// The commit's delta records told by where each node ends against the revision the commit is
// made on, rather than by the marks its staging left: a node moved away and back onto the
// place it left is no move, and a file removed and another written at its path is that file
// changed.
#include <map>
#include <string>

#include "drav_revision/commit/steps.h"
#include "drav_revision/state/delta.h"
#include "forward.h"

namespace drav_revision::commit {

using drav_base::Err;
using node::Node;
using state::DeltaAction;
using state::DeltaRecord;

namespace {

constexpr std::uint16_t action_of(DeltaAction action) { return static_cast<std::uint16_t>(action); }

bool same_content(const Node& a, const Node& b) {
    return a.address.hash == b.address.hash && a.size == b.size && (a.mode & 1) == (b.mode & 1);
}

// The parent's node at `index` when the slot holds one; none for a slot past its blocks or
// discarded.
CommitTask<std::optional<Node>> parent_node(RepositoryRef repository, const StateRef& parent, std::uint32_t index) {
    using Out = CommitResult<std::optional<Node>>;
    if (node::block_of(index) >= parent->block_count()) co_return Out(std::optional<Node>());
    auto reading = parent->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(read).error(), "Failed reading parent state node")));
    if (read.value().is_discarded()) co_return Out(std::optional<Node>());
    co_return Out(std::optional<Node>(read.value()));
}

}  // namespace

CommitTask<void> settle_delta_records(RepositoryRef repository, StateRef state, std::vector<DeltaRecord>& records) {
    using Out = CommitResult<void>;
    const drav_base::Hash parent_hash = state->parent_self();
    if (records.empty() || parent_hash.is_zero()) co_return Out();
    bool moves = false, adds = false, deletes = false;
    for (const DeltaRecord& record : records) {
        moves = moves || record.action == action_of(DeltaAction::Move);
        adds = adds || record.action == action_of(DeltaAction::Add);
        deletes = deletes || record.action == action_of(DeltaAction::Delete);
    }
    // Additions and deletions are paired only where the commit has both.
    const bool pairs = adds && deletes;
    if (!moves && !pairs) co_return Out();
    auto loading = state::State::deserialize(repository, parent_hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing parent state")));
    const StateRef parent = std::move(loaded).value();
    // Its node count comes with the tree.
    auto treeing = parent->tree(repository);
    if (auto tree = co_await std::move(treeing); !tree)
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(tree).error(), "Failed deserializing parent state")));

    std::vector<bool> dropped(records.size(), false);
    // Deleted files by their path in the parent, additions of files by their path here.
    std::map<std::string, std::pair<std::size_t, Node>> deleted_files, added_files;
    for (std::size_t i = 0; i < records.size(); ++i) {
        DeltaRecord& record = records[i];
        if (record.action == action_of(DeltaAction::Delete)) {
            if (!pairs) continue;
            auto reading = parent_node(repository, parent, record.node);
            auto was = co_await std::move(reading);
            if (!was) co_return Out(Err(std::move(was).error()));
            if (!was.value() || !was.value()->is_file()) continue;
            auto pathing = parent->node_path(repository, record.node);
            auto path = co_await std::move(pathing);
            if (!path) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(path).error(), "Failed constructing node path")));
            deleted_files.emplace(std::move(path).value(), std::pair(i, *was.value()));
            continue;
        }
        if (record.action != action_of(DeltaAction::Move) && !(pairs && record.action == action_of(DeltaAction::Add)))
            continue;
        auto reading = state->node(repository, record.node);
        auto now = co_await std::move(reading);
        if (!now) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(now).error(), "Failed reading state node")));
        auto pathing = state->node_path(repository, record.node);
        auto path = co_await std::move(pathing);
        if (!path) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(path).error(), "Failed constructing node path")));
        if (record.action == action_of(DeltaAction::Add)) {
            if (now.value().is_file()) added_files.emplace(std::move(path).value(), std::pair(i, now.value()));
            continue;
        }
        auto before_reading = parent_node(repository, parent, record.node);
        auto before = co_await std::move(before_reading);
        if (!before) co_return Out(Err(std::move(before).error()));
        if (!before.value() || before.value()->is_file() != now.value().is_file()) continue;
        if (now.value().is_file() && before.value()->address.context != now.value().address.context) continue;
        auto before_pathing = parent->node_path(repository, record.node);
        auto before_path = co_await std::move(before_pathing);
        if (!before_path) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(before_path).error(), "Failed constructing node path")));
        // Another spelling of the name is a rename, and stays a move.
        if (before_path.value() != path.value()) continue;
        record.action = action_of(DeltaAction::None);
        if (same_content(*before.value(), now.value()))
            record.bits = static_cast<std::uint16_t>(record.bits & ~state::delta_bits::ContentModified);
        else
            record.bits = static_cast<std::uint16_t>(record.bits | state::delta_bits::ContentModified);
        dropped[i] = record.bits == 0;
    }
    for (const auto& [path, added] : added_files) {
        const auto deleted = deleted_files.find(path);
        if (deleted == deleted_files.end()) continue;
        DeltaRecord& record = records[added.first];
        record.action = action_of(DeltaAction::None);
        if (!same_content(deleted->second.second, added.second))
            record.bits = static_cast<std::uint16_t>(record.bits | state::delta_bits::ContentModified);
        dropped[deleted->second.first] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!dropped[i]) records[kept++] = records[i];
    records.resize(kept);
    co_return Out();
}

}  // namespace drav_revision::commit
