#include "drav_revision/revision/revert.h"

#include <set>
#include <unordered_map>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/state.h"


namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using change::FileAction;
using change::NodeChange;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;
using Out = drav_base::Result<void, RevertError>;
using StateRef = std::shared_ptr<state::State>;

namespace {

constexpr const char* kSideFiles[] = {"~mine", "~theirs", "~base"};

template <class T, class E>
drav_base::Result<T, RevertError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<RevertError>(std::move(result), context);
}

bool revert_in_progress(const state::State& state) { return (state.header().flags & state::state_flags::Revert) != 0; }

// Whether one path is the other or lies below it.
bool overlaps(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.starts_with(a) && (a.size() == b.size() || a.empty() || b[a.size()] == '/');
}

bool touches_file(const NodeChange& change) {
    return change.from.flags.contains(node::NodeFlags::File) || change.to.flags.contains(node::NodeFlags::File);
}

// The changes of R's revert split into those that can be applied and those that meet a file
// the current revision changed too.
struct Split {
    std::vector<NodeChange> apply;
    std::vector<NodeChange> conflicts;
};

Split split_changes(const std::vector<NodeChange>& theirs, const std::vector<NodeChange>& mine) {
    std::vector<std::string> changed;
    for (const NodeChange& change : mine) {
        if (!touches_file(change)) continue;
        changed.emplace_back(change.path.as_str());
        if (change.from_path) changed.emplace_back(change.from_path->as_str());
    }
    Split split;
    for (const NodeChange& change : theirs) {
        bool conflict = false;
        for (const std::string& path : changed) {
            conflict = overlaps(path, change.path.as_str()) ||
                       (change.from_path && overlaps(path, change.from_path->as_str()));
            if (conflict) break;
        }
        (conflict ? split.conflicts : split.apply).push_back(change);
    }
    return split;
}

rt::Task<drav_base::Result<void, RevertError>> write_side_file(fs::OperationRef operation,
                                                               repository::RepositoryRef repository,
                                                               const StateRef& state, std::uint32_t index,
                                                               const RelativePath& path, const char* suffix,
                                                               fs::ProgressRef progress) {
    using R = drav_base::Result<void, RevertError>;
    if (index == node::INVALID) co_return R();
    auto reading = state->node(repository, index);
    auto read = step(co_await std::move(reading), "reading conflict side");
    if (!read) co_return R(Err(std::move(read).error()));
    if (!read.value().is_file()) co_return R();
    auto writing = fs::realize_file(operation, repository, RelativePath::parse(std::string(path.as_str()) + suffix),
                                    read.value(), progress);
    co_return step(co_await std::move(writing), "writing conflict side file");
}

}  // namespace

rt::Task<Out> revert(repository::RepositoryRef repository, std::string specifier, std::string message, bool no_commit) {
    auto context = interface::execution_context();
    const bool dry_run = context->options().realize_flag != 0;
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return Out(Err(RevertError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    }
    auto resolving = resolve_for_call(repository, specifier);
    auto resolved = step(co_await std::move(resolving), "resolving revert revision");
    if (!resolved) co_return Out(Err(std::move(resolved).error()));
    const Hash reverted = resolved.value();

    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const StateRef current = loaded.value().current;
    const StateRef staged = loaded.value().staged;
    const drav_base::Context branch = loaded.value().branch;
    // A merge, cherry-pick or revert in progress is refused before anything else, so that its
    // staged state is left exactly as it is.
    if (staged && staged->is_merge_or_cherry_pick_or_revert()) {
        co_return Out(Err(RevertError::internal("A merge is already in progress")));
    }
    if (staged) {
        auto checking = staged->node_has_staged_children(repository, 0);
        auto checked = step(co_await std::move(checking), "deserializing current and staged state");
        if (!checked) co_return Out(Err(std::move(checked).error()));
        if (checked.value()) co_return Out(Err(RevertError::internal("Cannot merge with staged state")));
    }

    auto opening = state::State::deserialize(repository, reverted);
    auto opened = step(co_await std::move(opening), "deserializing source state");
    if (!opened) co_return Out(Err(std::move(opened).error()));
    const StateRef base = opened.value();
    // A root revision is reverted against the empty tree: everything it added goes.
    auto parenting = state::State::deserialize(repository, base->parent_self());
    auto parented = step(co_await std::move(parenting), "deserializing source state");
    if (!parented) co_return Out(Err(std::move(parented).error()));
    const StateRef parent = parented.value();

    DRAV_LOG_INFO("drav_revision::revision::revert", "Starting revert of revision " + reverted.to_string());
    DravRevisionRevertStartEventData start{};
    std::copy(branch.bytes.begin(), branch.bytes.end(), start.branch_id);
    std::copy(reverted.bytes.begin(), reverted.bytes.end(), start.revision);
    start.revision_number = base->revision_number();
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_START, start));

    // The change from R to its parent ("theirs") against the change from R to the current
    // revision ("mine").
    auto theirs_diffing = state::diff_collect(repository, base, repository, parent, std::nullopt, 2);
    auto theirs = step(co_await std::move(theirs_diffing), "running diff3 for revert");
    if (!theirs) co_return Out(Err(std::move(theirs).error()));
    auto mine_diffing = state::diff_collect(repository, base, repository, current, std::nullopt, 2);
    auto mine = step(co_await std::move(mine_diffing), "running diff3 for revert");
    if (!mine) co_return Out(Err(std::move(mine).error()));
    Split split = split_changes(theirs.value(), mine.value());

    // The staged state starts as a copy of the current revision.
    auto copying = state::State::deserialize(repository, current->revision());
    auto copied = step(co_await std::move(copying), "deserializing current and staged state");
    if (!copied) co_return Out(Err(std::move(copied).error()));
    const StateRef result = copied.value();

    auto operation = fs::begin_working_copy_operation(repository);
    auto progress = std::make_shared<fs::SyncProgress>();
    auto options = std::make_shared<fs::SyncOptions>();
    // Nothing a working file holds beyond its revision is overwritten: a path the revert would
    // write that has local changes stops the revert before anything is written.
    auto verifying = fs::verify_filesystem_for_changes(
        std::make_shared<const std::vector<NodeChange>>(split.apply), repository, operation, current, options);
    auto verified = step(co_await std::move(verifying), "verifying working directory");
    if (!verified) co_return Out(Err(std::move(verified).error()));
    auto realizing = fs::realize_changes(result, repository, operation, verified.value(), progress, dry_run, true);
    auto realized = step(co_await std::move(realizing), "realizing revert changes");
    if (!realized) co_return Out(Err(std::move(realized).error()));

    std::unordered_map<std::string, const NodeChange*> mine_by_path;
    for (const NodeChange& change : mine.value()) mine_by_path.emplace(std::string(change.path.as_str()), &change);
    std::vector<std::string> conflicted;
    for (const NodeChange& change : split.conflicts) {
        if (!touches_file(change)) continue;
        conflicted.emplace_back(change.path.as_str());
        if (dry_run) continue;
        const NodeChange* own = nullptr;
        if (auto it = mine_by_path.find(std::string(change.path.as_str())); it != mine_by_path.end()) own = it->second;
        const std::uint32_t mine_node = own ? own->to.node : node::INVALID;
        for (auto [state, index, suffix] : {std::tuple{current, mine_node, kSideFiles[0]},
                                            std::tuple{parent, change.to.node, kSideFiles[1]},
                                            std::tuple{base, change.from.node, kSideFiles[2]}}) {
            auto writing = write_side_file(operation, repository, state, index, change.path, suffix, progress);
            if (auto written = co_await std::move(writing); !written) co_return Out(Err(std::move(written).error()));
        }
        if (mine_node != node::INVALID) {
            auto reading = current->node(repository, mine_node);
            auto read = step(co_await std::move(reading), "reading conflict side");
            if (!read) co_return Out(Err(std::move(read).error()));
            node::Node marked = read.value();
            marked.flags = static_cast<std::uint16_t>((marked.node_flags() | node::NodeFlags::StagedMergeConflict).bits());
            auto staging = stage::stage_single_node(marked, repository, result, change.path,
                                                    std::make_shared<stage::StageCounts>(), 3);
            auto staged_node = step(co_await std::move(staging), "marking conflict");
            if (!staged_node) co_return Out(Err(std::move(staged_node).error()));
        }
    }

    const bool conflict = !conflicted.empty();
    if (conflict) {
        result->set_revert_conflict();
    } else {
        result->set_revert();
    }
    result->set_revision_number(0);
    result->set_parent_self(current->revision());
    result->set_parent_other(Hash());
    metadata::Metadata revert_metadata;
    revert_metadata.set_hash("reverted-from", reverted);
    auto writing = revert_metadata.serialize(repository);
    auto written = step(co_await std::move(writing), "storing revert metadata");
    if (!written) co_return Out(Err(std::move(written).error()));
    result->set_metadata_hash(written.value());
    auto storing = result->serialize(repository);
    auto stored = step(co_await std::move(storing), "serializing staged state");
    if (!stored) co_return Out(Err(std::move(stored).error()));
    if (!dry_run) {
        auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
        auto anchored = step(co_await std::move(anchoring), "storing staged anchor");
        if (!anchored) co_return Out(Err(std::move(anchored).error()));
    }

    DravRevisionRevertEventData applied{};
    applied.progress = interface::progress_snapshot(*progress);
    std::copy(stored.value().bytes.begin(), stored.value().bytes.end(), applied.staged);
    applied.conflict = conflict ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_APPLY, applied));
    for (const std::string& path : conflicted) {
        DravRevisionRevertPathEventData data{};
        data.path = interface::string_from(path);
        interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_CONFLICT, data));
    }
    if (dry_run || conflict || no_commit) co_return Out();
    commit::CommitOptions commit_options;
    commit_options.message = std::move(message);
    auto committing = commit::commit(std::move(commit_options), repository);
    auto committed = step(co_await std::move(committing), "committing revert");
    if (!committed) co_return Out(Err(std::move(committed).error()));
    co_return Out();
}

rt::Task<Out> revert_abort(repository::RepositoryRef repository) {
    auto context = interface::execution_context();
    const bool dry_run = context->options().realize_flag != 0;
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return Out(Err(RevertError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    }
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing staged state");
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const StateRef current = loaded.value().current;
    const StateRef working = loaded.value().staged ? loaded.value().staged : current;
    if (!working->is_merge_or_cherry_pick_or_revert()) co_return Out(Err(RevertError::internal("No merge is in progress")));
    if (!revert_in_progress(*working)) co_return Out(Err(RevertError::internal("Invalid merge type")));

    DravRevisionRevertAbortStartEventData start{};
    const Hash staged_hash = working->revision();
    const Hash current_hash = current->revision();
    std::copy(staged_hash.bytes.begin(), staged_hash.bytes.end(), start.staged);
    std::copy(current_hash.bytes.begin(), current_hash.bytes.end(), start.current);
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_ABORT_START, start));

    auto diffing = state::diff_collect(repository, working, repository, current, std::nullopt, 2);
    auto changes = step(co_await std::move(diffing), "running merge abort diff");
    if (!changes) co_return Out(Err(std::move(changes).error()));
    DRAV_LOG_DEBUG("drav_revision::branch::merge",
                   "Merge abort found " + std::to_string(changes.value().size()) + " changes to revert");
    auto root = repository->require_path();
    if (!root) co_return Out(Err(RevertError(kinds::InvalidArguments{root.error()})));
    // Side files lie beside the paths the revert touched: those R changed.
    std::set<std::string> touched;
    for (const NodeChange& change : changes.value()) touched.emplace(change.path.as_str());
    if (!working->metadata_hash().is_zero()) {
        auto reading = metadata::Metadata::deserialize(repository, working->metadata_hash());
        if (auto read = co_await std::move(reading)) {
            if (auto from = read.value().get_hash("reverted-from"); from && !from.value().is_zero()) {
                auto opening = state::State::deserialize(repository, from.value());
                if (auto reverted = co_await std::move(opening)) {
                    auto parenting = state::State::deserialize(repository, reverted.value()->parent_self());
                    if (auto parent = co_await std::move(parenting)) {
                        auto diffing_touched = state::diff_collect(repository, reverted.value(), repository,
                                                                   parent.value(), std::nullopt, 2);
                        if (auto listed = co_await std::move(diffing_touched)) {
                            for (const NodeChange& change : listed.value()) touched.emplace(change.path.as_str());
                        }
                    }
                }
            }
        }
    }
    if (!dry_run) {
        for (const std::string& path : touched) {
            for (const char* suffix : kSideFiles) {
                std::error_code ignored;
                std::filesystem::remove(root.value() / std::filesystem::path(path + suffix), ignored);
            }
        }
    }
    auto operation = fs::begin_working_copy_operation(repository);
    auto progress = std::make_shared<fs::SyncProgress>();
    auto realizing = fs::realize_changes(nullptr, repository, operation,
                                         std::make_shared<const std::vector<NodeChange>>(std::move(changes).value()),
                                         progress, dry_run, false);
    auto realized = step(co_await std::move(realizing), "realizing abort changes");
    if (!realized) co_return Out(Err(std::move(realized).error()));
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_ABORT, DravRevisionRevertAbortEventData{0}));
    if (!dry_run) {
        auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
        (void)co_await std::move(clearing);
    }
    co_return Out();
}

}  // namespace drav_revision::revision
