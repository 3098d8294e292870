// Both sides of a staged revision's commit: before it, what is only marked dirty is pruned so
// that the revision holds exactly what was staged; after it, the branch head and then the
// working copy's anchors move onto the new revision, and dirty nodes still in the committed
// state are kept as a new staged state on top of it.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/state/scan/scan.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;

namespace {

// Unlinks `child` from its parent's chain and frees its slot.
CommitTask<void> discard_child(StateRef state, RepositoryRef repository, std::uint32_t child) {
    using Out = CommitResult<void>;
    auto discarding = state::node_discard_patch(state, repository, child);
    auto discarded = co_await std::move(discarding);
    if (!discarded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(discarded).error(), "Failed patch-discarding dirty node")));
    co_return Out();
}

}  // namespace

CommitTask<bool> prune_dirty_recurse(StateRef state, RepositoryRef repository, std::uint32_t index) {
    using Out = CommitResult<bool>;
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(read).error(), "Failed deserializing state block")));
    if (read.value().is_directory()) {
        std::vector<std::uint32_t> remove;
        std::uint32_t child = read.value().child;
        while (node::is_link_to_node(child)) {
            auto child_reading = state->node(repository, child);
            auto child_node = co_await std::move(child_reading);
            if (!child_node) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(child_node).error(), "Failed deserializing state block")));
            const std::uint32_t next = child_node.value().sibling;
            if (NodeFlags(child_node.value().flags).contains(NodeFlags::Dirty)) {
                auto pruning = prune_dirty_recurse(state, repository, child);
                auto pruned = co_await std::move(pruning);
                if (!pruned) co_return Out(Err(std::move(pruned).error()));
                if (pruned.value()) remove.push_back(child);
            }
            child = next;
        }
        for (std::uint32_t gone : remove) {
            auto discarding = discard_child(state, repository, gone);
            if (auto done = co_await std::move(discarding); !done) co_return Out(Err(std::move(done).error()));
        }
    }

    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    const state::BlockRef block = loaded.value();
    bool remove_self = false;
    bool changed = false;
    bool was_marked = true;
    {
        node::NodeBlockWriter writer(*block);
        Node& node = writer.node(node::slot_of(index));
        const std::uint16_t flags = node.flags;
        if (index != 0 && (flags & 0x58) == 0x48) {
            remove_self = true;
        } else {
            if ((flags & NodeFlags::Dirty.bits()) != 0) {
                node.flags = static_cast<std::uint16_t>((flags & NodeFlags::Staged.bits()) != 0 ? (flags & 0xFFF7)
                                                                                              : (flags & 0xFC07));
                was_marked = writer.set_modified();
                changed = true;
            }
            const bool keep = (node.flags & NodeFlags::Staged.bits()) != 0 || node.is_file() || node.is_link() ||
                              index == 0 || node::is_link_to_node(node.child);
            remove_self = !keep;
        }
    }
    if (changed && !was_marked) {
        state->block_modified(block, node::block_of(index));
        state->mark_dirty();
    }
    co_return Out(remove_self);
}

CommitTask<void> finalize_commit(RepositoryRef repository, StateRef current, StateRef staged, Hash revision,
                                 drav_base::Context branch, MergeMark merge) {
    using Out = CommitResult<void>;
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(CommitError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto anchoring = anchor::store_current_anchor(*working_copy, revision);
    if (auto anchored = co_await std::move(anchoring); !anchored) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(anchored).error(), "Failed to serialize current revision anchor")));
    }
    auto branching = anchor::store_current_anchor_branch(*working_copy, branch);
    if (auto anchored = co_await std::move(branching); !anchored) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(anchored).error(), "Failed to serialize current revision anchor")));
    }
    // The working copy moves first and durably, then the branch head: an interrupted
    // finalization leaves the head on the new revision's parent, which the next commit
    // recognises as its own, never a head ahead of the working copy that would read as moved
    // on by another instance.
    auto flushing = repository->flush(true);
    if (auto flushed = co_await std::move(flushing); !flushed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to serialize current revision anchor")));
    }
    auto heading = branch::store_latest(repository, branch, revision, false);
    if (auto headed = co_await std::move(heading); !headed) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(headed).error(), "Failed to store current branch latest")));
    }
    // A merge of divergent history whose other parent was the revision the working copy was
    // on: the branch and the server agreed on the first parent.
    if (merge.merge && merge.parent_other == current->revision()) {
        auto syncing = branch::store_last_sync(repository, branch, staged->parent_self());
        co_await std::move(syncing);
    }
    const std::uint64_t number = staged->revision_number();
    const Hash parent_self = staged->parent_self();
    const Hash parent_other = staged->parent_other();

    auto asking = staged->node_has_dirty_children(repository, 0);
    auto dirty = co_await std::move(asking);
    if (!dirty) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(dirty).error(), "Failed deserializing state node block")));
    if (dirty.value()) {
        DRAV_LOG_DEBUG(kCommitTarget, "Dirty nodes remain after commit, preserving in new staged anchor");
        staged->set_parent_self(revision);
        staged->set_revision_number(0);
        staged->set_parent_other(Hash());
        staged->set_metadata_hash(Hash());
        staged->mark_dirty();
        auto serializing = staged->serialize(repository);
        auto serialized = co_await std::move(serializing);
        if (!serialized) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(serialized).error(), "Failed to serialize staged revision state")));
        auto storing = anchor::store_staged_anchor(*working_copy, serialized.value());
        if (auto stored = co_await std::move(storing); !stored) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(stored).error(), "Failed to serialize staged anchor")));
        }
    } else {
        auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
        (void)co_await std::move(clearing);
    }
    send_commit_event(repository->id(), branch, revision, number, parent_self, parent_other);
    co_return Out();
}

}  // namespace drav_revision::commit
