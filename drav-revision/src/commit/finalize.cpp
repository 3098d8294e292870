// Both sides of a staged revision's commit: before it, what is only marked dirty is pruned so
// that the revision holds exactly what was staged; after it, the branch head and the working
// copy's anchors move together onto the new revision, and dirty nodes still in the committed
// state are kept as a new staged state on top of it.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/finalize_record.h"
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
    const std::uint64_t number = staged->revision_number();
    const Hash parent_self = staged->parent_self();
    const Hash parent_other = staged->parent_other();

    FinalizeRecord record;
    record.revision = revision;
    record.branch = branch;
    // A merge of divergent history whose other parent was the revision the working copy was
    // on: the branch and the server agreed on the first parent.
    if (merge.merge && merge.parent_other == current->revision()) record.last_sync = parent_self;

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
        record.staged = serialized.value();
    }
    // The head, the anchors and the merge state move together: the record of where they go
    // is durable before the first of them moves, so that an opening after a kill part way
    // moves the rest, and the working copy never stands on a revision its branch lacks, with
    // the old staged state (or the merge) still in force.
    //
    // The call succeeds only once the revision is durable on its branch, and a failure leaves
    // nothing that a later call would complete (a record that failed to store is removed again).
    auto recording = store_finalize_record(repository, record);
    if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
    // From here the record is durable and the commit is made: a call that opens the repository
    // completes it, as it does after a kill. A failure to apply it is tried once more; one that
    // stays (a full disk) is no failure of the commit, which every later call finds made.
    auto applying = apply_finalize_record(repository, record);
    if (auto applied = co_await std::move(applying); !applied) {
        DRAV_LOG_WARN(kCommitTarget, "Applying the commit of revision " + revision.to_string() +
                                         " failed, trying once more: " + applied.error().message());
        auto again = apply_finalize_record(repository, record);
        if (auto reapplied = co_await std::move(again); !reapplied) {
            DRAV_LOG_WARN(kCommitTarget, "The commit of revision " + revision.to_string() +
                                             " is recorded, and the next call completes it: " +
                                             reapplied.error().message());
        }
    }
    send_commit_event(repository->id(), branch, revision, number, parent_self, parent_other);
    co_return Out();
}

}  // namespace drav_revision::commit
