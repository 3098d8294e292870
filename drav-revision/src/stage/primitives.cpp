// The staging primitives: one prepared node at a path, a subtree staged for deletion, dirty
// marks of staged nodes, the counters' event record and the per-file event.
#include <cstdio>

#include "drav_base/log/log.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/tracked_paths.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";

bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

std::string hex(std::uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

StageTask<state::BlockRef> load_block(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                      std::uint32_t index) {
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return StageResult<state::BlockRef>(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), "Failed deserializing state node block")));
    co_return StageResult<state::BlockRef>(std::move(loaded).value());
}

}  // namespace

DravFileStageCountData StageCounts::event_data() const {
    DravFileStageCountData data{};
    data.directories_modified = get(directories_modified);
    data.directories_added = get(directories_added);
    data.directories_deleted = get(directories_deleted);
    data.directories_moved = get(directories_moved);
    data.files_modified = get(files_modified);
    data.files_added = get(files_added);
    data.files_deleted = get(files_deleted);
    data.files_moved = get(files_moved);
    data.total = data.directories_modified + data.directories_added + data.directories_deleted +
                 data.directories_moved + data.files_modified + data.files_added + data.files_deleted +
                 data.files_moved;
    return data;
}

void send_stage_file_event(std::optional<std::string_view> from_path, std::string_view path, std::uint32_t action) {
    if (!interface::try_execution_context()) return;
    DravFileStageEventData data{};
    if (from_path) data.from_path = interface::string_from(*from_path);
    data.path = interface::string_from(path);
    data.action = action;
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_FILE, data));
}

StageTask<void> mark_staged_node_dirty(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t node,
                                       NodeFlags dirty_flags, NodeFlags staged_flags) {
    using Out = StageResult<void>;
    if (staged_flags.contains(NodeFlags::StagedMerge)) co_return Out();
    auto marking = state->node_mark_dirty(repository, node, dirty_flags, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark staged node as dirty")));
    co_return Out();
}

StageTask<void> stage_delete(RepositoryRef repository, std::shared_ptr<State> state, CountsRef counts,
                             std::uint32_t index, NodeFlags flags) {
    using Out = StageResult<void>;
    auto loading = load_block(state, repository, index);
    auto block = co_await std::move(loading);
    if (!block) co_return Out(Err(std::move(block).error()));
    const Node record = block.value()->node(node::slot_of(index));
    if (record.node_flags().contains(NodeFlags::StagedDelete)) {
        // A deletion staged already is staged once. Settling a conflict whose path stands
        // deleted (one side taken, the conflict opened again since) marks that deletion with the
        // settling all the same: left unmarked, the path would stand in conflict for good.
        const std::uint16_t settling = flags.bits() & NodeFlags::MergeBits.bits();
        if ((record.flags & settling) == settling) co_return Out();
        // Only a settling: a conflict not settled yet that meets the deleted node (a file staged
        // in conflict where a deleted folder of its name in another case stands) leaves the
        // deletion as it was, which no status lists and no settling of the file reaches.
        const std::uint16_t settled_bits =
            static_cast<std::uint16_t>((NodeFlags::StagedMergeResolved.bits() | NodeFlags::StagedMergeMine.bits() |
                                        NodeFlags::StagedMergeTheirs.bits()) &
                                       ~NodeFlags::StagedMergeConflict.bits());
        if ((settling & settled_bits) == 0) co_return Out();
        DRAV_LOG_DEBUG(kTarget, "Staged deletion of node " + std::to_string(index) + " marked as settled again");
        auto settling_mark = state->node_mark(repository, index, flags | NodeFlags::StagedDelete, true);
        auto settled = co_await std::move(settling_mark);
        if (!settled) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(settled).error(), "Failed to mark node as staged")));
        // Counted as staged, so that the call stores the state that holds the mark.
        counts->add(record.is_directory() ? StageCounts::directories_deleted
                    : record.is_link()    ? StageCounts::links_deleted
                                          : StageCounts::files_deleted);
        co_return Out();
    }
    DRAV_LOG_DEBUG(kTarget, "Stage delete of node " + std::to_string(index));
    if (record.is_directory()) {
        counts->add(StageCounts::directories_deleted);
        counts->add(StageCounts::directories_visited);
    } else if (record.is_link()) {
        counts->add(StageCounts::links_deleted);
        counts->add(StageCounts::directories_visited);
    } else {
        counts->add(StageCounts::files_deleted);
        auto naming = state->node_path(repository, index);
        auto named = co_await std::move(naming);
        send_stage_file_event(std::nullopt, named ? named.value() : std::string(), 2);
        counts->add(StageCounts::files_visited);
    }
    // A conflict the user settled with its path left absent is settled by that deletion: marked
    // anew without its settled mark, it would stand in conflict again and refuse the commit.
    NodeFlags mark = flags | NodeFlags::StagedDelete;
    if (record.node_flags().contains(NodeFlags::StagedMergeResolved)) mark = mark | NodeFlags::StagedMergeResolved;
    auto marking = state->node_mark(repository, index, mark, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    auto dirtying = mark_staged_node_dirty(repository, state, index, NodeFlags::DirtyDelete, flags);
    auto dirtied = co_await std::move(dirtying);
    if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
    if (!record.is_directory()) co_return Out();
    // Children one at a time, depth first, each checked against its parent and the chain
    // guarded against circles.
    node::NodeWalk walk = node::NodeWalk::start(index);
    std::uint32_t child = record.child;
    while (node::is_link_to_node(child)) {
        auto reading = state->node(repository, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), "Failed deserializing state node block")));
        if (auto step = node::walk_step(read.value(), child, index, walk); !step) {
            co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(step).error(), "Invalid node hierarchy in stage delete walk")));
        }
        // A scan's record of a file of the user's that was never staged is no part of a merge:
        // it goes with the folder, but unmarked by the merge, else it would stand in conflict
        // with nothing of either side to settle it and refuse the commit.
        const NodeFlags child_flags = state::is_users_own_node(read.value(), state::UsersOwn::NeverStaged)
                                          ? flags - NodeFlags::MergeBits
                                          : flags;
        auto deleting = stage_delete(repository, state, counts, child, child_flags);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Out(Err(std::move(deleted).error()));
        child = read.value().sibling;
    }
    co_return Out();
}

StageTask<state::NodeLink> stage_single_node(Node node, RepositoryRef repository, std::shared_ptr<State> state,
                                             RelativePath path, CountsRef counts, std::uint16_t filter_selection) {
    using Out = StageResult<state::NodeLink>;
    if (!node.is_link()) node.child = 0;
    node.sibling = 0;
    DRAV_LOG_DEBUG(kTarget, "Staging single path from node: " + std::string(path.as_str()) + " : " +
                                node.node_flags().to_string());
    if (!force_flag() && repository->filter()->emit_excludes(path, true, filter_selection)) {
        co_return Out(state::NodeLink::invalid());
    }
    const std::string parent_text(path.parent().value_or(std::string_view()));
    auto finding = state->find_relative_node_link(repository, parent_text, 0);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(found).error(), "Invalid path " + parent_text)));
    if (found.value().node == node::INVALID) co_return Out(Err(StageError::internal("Invalid path " + parent_text)));
    const std::string name(path.name());
    node.name_hash = drav_storage::hash::hash_string(name);
    auto resolving = state::resolve_link(found.value(), repository, state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to resolve node path in state")));
    auto [holder_repository, holder] = std::move(resolved).value();
    const std::uint32_t parent = found.value().node;
    const NodeFlags staged_bits = node.node_flags() & NodeFlags::StagedBits;

    // From the lookup until the node is linked and marked: another task staging the same
    // path finds it then.
    auto claiming = holder->name_claims().acquire();
    const std::optional<rt::Semaphore::Permit> claim = co_await std::move(claiming);
    if (!claim) co_return Out(Err(StageError::internal("Failed to add a node to revision tree")));
    auto looking = holder->find_subnode(holder_repository, parent, node.name_hash);
    auto looked = co_await std::move(looking);
    bool add = false;
    if (!looked) {
        if (!looked.error().template get<kinds::NodeNotFound>()) {
            co_return Out(Err(StageError::internal_with_context(std::move(looked).error(), "Failed to find subnode")));
        }
        add = true;
    }
    auto counter_for = [&](bool added) {
        if (node.is_link()) return added ? StageCounts::links_added : StageCounts::links_modified;
        if (node.is_file()) return added ? StageCounts::files_added : StageCounts::files_modified;
        return added ? StageCounts::directories_added : StageCounts::directories_modified;
    };
    if (!add) {
        const std::uint32_t i = looked.value();
        // Names are looked up whatever their case: a node stored under another spelling takes
        // the one given, as a rename of case does on disk.
        auto loading = holder->block_with_nametable(holder_repository, node::block_of(i));
        auto block = co_await std::move(loading);
        if (!block) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(block).error(), "Failed deserializing state node block")));
        const Node existing = block.value()->node(node::slot_of(i));
        auto stored_name = block.value()->node_name_clone(node::slot_of(i));
        const bool renamed = stored_name && stored_name.value() != name;
        DRAV_LOG_DEBUG(kTarget, "Found previous node " + std::to_string(i) + " flags 0x" + hex(existing.flags));
        const std::uint16_t kind_bits = NodeFlags::File.bits() | NodeFlags::Link.bits();
        if ((existing.flags & kind_bits) != (node.flags & kind_bits)) {
            DRAV_LOG_DEBUG(kTarget, "Directory/file/link different, stage delete of existing node and recreate new node");
            auto deleting = stage_delete(holder_repository, holder, counts, i, staged_bits);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Out(Err(std::move(deleted).error()));
            add = true;
        } else {
            bool newly;
            {
                auto writer = block.value()->write();
                Node& slot = writer.node(node::slot_of(i));
                slot.address = node.address;
                slot.mode = node.mode;
                slot.size = node.size;
                if (renamed) {
                    auto storing = writer.node_name_store(name, slot.name_offset, slot.name_length);
                    if (!storing) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(storing).error(), "Storing renamed node name")));
                    slot.name_offset = storing.value().first;
                    slot.name_length = storing.value().second;
                }
                newly = !writer.set_modified();
            }
            if (newly) holder->block_modified(block.value(), node::block_of(i));
            holder->mark_dirty();
            auto marking = holder->node_mark(holder_repository, i, staged_bits, true);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
            counts->add(counter_for(false));
            co_return Out(state::NodeLink{i, drav_base::Partition(holder_repository->id().bytes), holder->revision()});
        }
    }
    auto adding = holder->node_add(holder_repository, parent, name, node);
    auto added = co_await std::move(adding);
    if (!added) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(added).error(), "Failed to add a node to revision tree")));
    const std::uint32_t n = added.value();
    const NodeFlags mark = node.node_flags().contains(NodeFlags::StagedMove) ? node.node_flags()
                                                                              : node.node_flags() | NodeFlags::StagedAdd;
    auto marking = holder->node_mark(holder_repository, n, mark, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    counts->add(counter_for(true));
    co_return Out(state::NodeLink{n, drav_base::Partition(holder_repository->id().bytes), holder->revision()});
}

}  // namespace drav_revision::stage
