// The history weave: each file the parents changed is linked to the revision in which it
// changed (entry 0 along the branch, entry 1 into a merged branch), and the revision numbered
// one above its parents.
#include <algorithm>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/state/delta.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using state::DeltaRecord;

namespace {

constexpr std::uint16_t kDeleteAction = static_cast<std::uint16_t>(state::DeltaAction::Delete);

// The delta records of a state; none when it has no delta block.
CommitTask<std::vector<DeltaRecord>> delta_of(RepositoryRef repository, StateRef state) {
    using Out = CommitResult<std::vector<DeltaRecord>>;
    constexpr const char* kFailed = "Failed deserializing parent state delta block when weaving history";
    auto loading = state->tree(repository);
    auto tree = co_await std::move(loading);
    if (!tree) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(tree).error(), kFailed)));
    // A zero hash names no block, so the answer is an empty list and the weaving loops do nothing.
    if (tree.value().delta_block_hash.is_zero()) co_return Out(std::vector<DeltaRecord>());
    auto reading = state->delta_block(repository);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(bytes).error(), kFailed)));
    co_return Out(state::delta_records(bytes.value().span()));
}

// The file-metadata block a weave wrote last: a parent's delta entries come in node order, so
// most follow one another within a block, which is then loaded once for all of them.
struct LastBlock {
    // Means nothing while block is null: the default 0 would otherwise pass for a loaded block 0.
    // It does not say whose block it is, so one LastBlock must serve one state only.
    std::size_t index = 0;
    state::MetadataBlockRef block;
};

// Makes `last` hold the block of record `index` of `state`, loading it when it holds another.
CommitTask<void> hold_block(RepositoryRef repository, StateRef state, std::uint32_t index, LastBlock& last) {
    using Out = CommitResult<void>;
    // A block holds 512 records: the upper bits pick the block and the low nine the slot, so
    // record 1300 is slot 276 of block 2.
    const std::size_t block_index = index >> 9;
    if (last.block && last.index == block_index) co_return Out();
    auto loading = state->block_file_metadata(repository, block_index);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing file metadata block")));
    // Replaced only after the load succeeded, so a failed load leaves the earlier block and its
    // index matching.
    last = LastBlock{block_index, loaded.value()};
    co_return Out();
}

// Writes record `index` of `state` through `change`, registering the block the first time.
template <class Change>
CommitTask<void> write_record(RepositoryRef repository, StateRef state, std::uint32_t index, LastBlock& last,
                              Change change) {
    using Out = CommitResult<void>;
    const std::size_t block_index = index >> 9;
    auto holding = hold_block(repository, state, index, last);
    if (auto held = co_await std::move(holding); !held) co_return Out(Err(std::move(held).error()));
    bool was_marked = false;
    {
        // The record is edited in place while the writer is open; change is a plain call that is
        // not awaited, so the writer is not held across a suspension.
        auto writer = last.block->write();
        change(writer.data().entries[index & 0x1ff]);
        was_marked = writer.set_modified();
    }
    // The mark sits on the block, not in last, so a second write to the same block skips the
    // registration even when it comes through another LastBlock.
    if (!was_marked) {
        state->block_file_metadata_modified(last.block, block_index);
        state->mark_dirty();
    }
    co_return Out();
}

// Record `index` of `state`, read through the block held in `last`.
CommitTask<state::NodeFileMetadata> read_record(RepositoryRef repository, StateRef state, std::uint32_t index,
                                                LastBlock& last) {
    using Out = CommitResult<state::NodeFileMetadata>;
    auto holding = hold_block(repository, state, index, last);
    if (auto held = co_await std::move(holding); !held) co_return Out(Err(std::move(held).error()));
    co_return Out(last.block->node(index & 0x1ff));
}

CommitTask<StateRef> load_parent(RepositoryRef repository, Hash parent) {
    using Out = CommitResult<StateRef>;
    auto loading = state::State::deserialize(repository, parent);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing parent state " +
                                                                   parent.to_string() + " when weaving history")));
    }
    co_return Out(loaded.value());
}

// A file this revision changed in place whose node is not the parent's node of that path (the
// parent's was removed and a new one written there) goes on with the history of the parent's
// file: its record becomes what the parent's node's record is here.
CommitTask<void> carry_replaced_history(RepositoryRef repository, StateRef state, StateRef parent,
                                        const std::vector<DeltaRecord>& parent_delta) {
    using Out = CommitResult<void>;
    // The state's own delta must be complete by now, because it is the list of files examined
    // here.
    auto own_reading = delta_of(repository, state);
    auto own = co_await std::move(own_reading);
    if (!own) co_return Out(Err(std::move(own).error()));
    for (const DeltaRecord& entry : own.value()) {
        if (entry.action != static_cast<std::uint16_t>(state::DeltaAction::None)) continue;
        auto reading = state->node(repository, entry.node);
        auto here = co_await std::move(reading);
        // Lookups that fail in this loop skip the file and leave its record as it is; a failure to
        // read or write a record ends the weave.
        if (!here || !here.value().is_file()) continue;
        // A number beyond the parent's blocks cannot be a node of the parent, so the comparison is
        // skipped and the path lookup decides.
        if (node::block_of(entry.node) < parent->block_count()) {
            auto before_reading = parent->node(repository, entry.node);
            auto before = co_await std::move(before_reading);
            if (!before) continue;
            // The same number, still in use there and with the same address context, is taken as
            // the same file, which the pass over the parent's delta has already dealt with.
            if (!before.value().is_discarded() && before.value().address.context == here.value().address.context) continue;
        }
        auto pathing = state->node_path(repository, entry.node);
        auto path = co_await std::move(pathing);
        if (!path) continue;
        auto finding = parent->find_node_link(repository, path.value());
        auto found = co_await std::move(finding);
        // A path the parent does not know has no history to carry, and node 0 is the root, not a
        // file. A parent node with this same number is left as it is.
        if (!found || found.value().node == 0 || found.value().node == node::INVALID || found.value().node == entry.node) continue;
        const std::uint32_t left = found.value().node;
        state::NodeFileMetadata carried{};
        const auto changed = std::find_if(parent_delta.begin(), parent_delta.end(), [left](const DeltaRecord& e) {
            return e.node == left && e.action != kDeleteAction;
        });
        // If the parent itself changed the file, the link points at the parent; otherwise at
        // whatever the parent's record points at. With the file at node 7 in the parent and 12
        // here, record 12 gets the parent's revision and node 7 in the first case, and a copy of
        // entry 0 of record 7 in the second.
        if (changed != parent_delta.end()) {
            carried.revision[0] = state->parent_self();
            carried.node[0] = left;
            carried.action[0] = changed->action;
            carried.flags[0] = changed->bits;
        } else {
            LastBlock theirs;
            auto copying = read_record(repository, parent, left, theirs);
            auto copied = co_await std::move(copying);
            if (!copied) co_return Out(Err(std::move(copied).error()));
            carried = copied.value();
        }
        LastBlock fresh;
        auto writing = write_record(repository, state, entry.node, fresh, [&](state::NodeFileMetadata& record) {
            record.revision[0] = carried.revision[0];
            record.node[0] = carried.node[0];
            record.action[0] = carried.action[0];
            record.flags[0] = carried.flags[0];
        });
        if (auto done = co_await std::move(writing); !done) co_return Out(Err(std::move(done).error()));
    }
    co_return Out();
}

}  // namespace

// The links describe what the parents changed; this revision's own changes are linked when a later
// revision weaves it as a parent. The branch pass must come first because it clears entry 1, which
// the merge passes then fill. The state's delta has to be in place before the call, and the state
// is serialized after it.
CommitTask<void> weave_history(RepositoryRef repository, StateRef state) {
    using Out = CommitResult<void>;
    // A zero hash stands for no parent and skips its pass. With both zero nothing is linked and
    // the revision number becomes 1.
    const auto [p1, p2] = state->parents();
    // Feeds the closing log line only. A file linked in both the branch pass and the last merge
    // pass counts twice, and the records in taken are not counted.
    std::int32_t stored = 0;
    std::uint64_t highest = 0;
    LastBlock last;

    if (!p1.is_zero()) {
        DRAV_LOG_DEBUG(kCommitTarget, "Weave branch history");
        auto loading = load_parent(repository, p1);
        auto parent = co_await std::move(loading);
        if (!parent) co_return Out(Err(std::move(parent).error()));
        highest = std::max(highest, parent.value()->revision_number());
        auto reading = delta_of(repository, parent.value());
        auto delta = co_await std::move(reading);
        if (!delta) co_return Out(Err(std::move(delta).error()));
        DRAV_LOG_DEBUG(kCommitTarget, "Weaving " + std::to_string(delta.value().size()) + " delta entries");
        for (const DeltaRecord& entry : delta.value()) {
            // A deleted file has no node here to link. The other numbers are used as they are,
            // since this state goes on with p1's numbering; p2's numbers are translated by path
            // further down.
            if (entry.action == kDeleteAction) continue;
            auto writing = write_record(repository, state, entry.node, last, [&](state::NodeFileMetadata& record) {
                record.revision[0] = p1;
                // Cleared because the record may still hold the merge links of an earlier
                // revision.
                record.revision[1] = Hash();
                record.node[0] = entry.node;
                record.node[1] = 0;
                record.action[0] = entry.action;
                record.action[1] = 0;
                record.flags[0] = entry.bits;
                record.flags[1] = 0;
            });
            if (auto done = co_await std::move(writing); !done) co_return Out(Err(std::move(done).error()));
            ++stored;
        }
        // Has to follow the loop above: a node number reused for another file may just have been
        // given the history of the file that had it in the parent, and this call overwrites entry
        // 0 of such a record.
        auto carrying = carry_replaced_history(repository, state, parent.value(), delta.value());
        if (auto done = co_await std::move(carrying); !done) co_return Out(Err(std::move(done).error()));
    }

    if (!p2.is_zero()) {
        DRAV_LOG_DEBUG(kCommitTarget, "Weave merge history");
        auto loading = load_parent(repository, p2);
        auto merged_loaded = co_await std::move(loading);
        if (!merged_loaded) co_return Out(Err(std::move(merged_loaded).error()));
        const StateRef merged = merged_loaded.value();
        highest = std::max(highest, merged->revision_number());

        // Nodes this revision took from the merge: entry 1 from the merged state's own entry 0.
        // The merged state's blocks are not kept by the state once unused, and its node numbers
        // for these paths follow its own order, not this state's: the records are read in the
        // merged state's node order, each block loaded once, and then written in this state's.
        struct Taken {
            std::uint32_t node = 0;    // in this state
            std::uint32_t merged = 0;  // in the merged state
            state::NodeFileMetadata theirs;
        };
        std::vector<Taken> taken;
        auto own_reading = delta_of(repository, state);
        auto own = co_await std::move(own_reading);
        if (!own) co_return Out(Err(std::move(own).error()));
        for (const DeltaRecord& entry : own.value()) {
            if ((entry.bits & state::delta_bits::Merge) == 0 || entry.action == kDeleteAction) continue;
            auto pathing = state->node_path(repository, entry.node);
            auto path = co_await std::move(pathing);
            if (!path) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(path).error(), "Failed constructing node path when weaving history")));
            auto finding = merged->find_node_link(repository, path.value());
            auto found = co_await std::move(finding);
            if (!found || found.value().node == 0 || found.value().node == node::INVALID) continue;
            taken.push_back(Taken{entry.node, found.value().node, {}});
        }
        // Positions are sorted instead of the entries, so taken keeps this state's node order for
        // the writes. Merged nodes 900, 20 and 515 are read as 20, 515, 900, which loads block 0
        // and then block 1 once each; unsorted they would load blocks 1, 0 and 1.
        std::vector<std::size_t> by_merged(taken.size());
        for (std::size_t i = 0; i < taken.size(); ++i) by_merged[i] = i;
        std::stable_sort(by_merged.begin(), by_merged.end(),
                         [&](std::size_t a, std::size_t b) { return taken[a].merged < taken[b].merged; });
        LastBlock theirs_block;
        for (std::size_t i : by_merged) {
            auto copying = read_record(repository, merged, taken[i].merged, theirs_block);
            auto copied = co_await std::move(copying);
            if (!copied) co_return Out(Err(std::move(copied).error()));
            taken[i].theirs = copied.value();
        }
        theirs_block = LastBlock{};
        for (const Taken& t : taken) {
            const state::NodeFileMetadata& theirs = t.theirs;
            const std::uint32_t m = t.merged;
            LastBlock fresh;  // other lookups come between these writes
            auto writing = write_record(repository, state, t.node, fresh, [&](state::NodeFileMetadata& record) {
                // The merged state's entry 0 says where the file had changed before p2. If p2
                // changed it too, the pass below overwrites these fields, so that pass has to come
                // second.
                record.revision[1] = theirs.revision[0];
                record.node[1] = m;
                record.action[1] = theirs.action[0];
                // Adds to the bits already in entry 1, while the pass below replaces them; both
                // set the bit of value 2.
                record.flags[1] = static_cast<std::uint16_t>(record.flags[1] | theirs.flags[0] | 2);
            });
            if (auto done = co_await std::move(writing); !done) co_return Out(Err(std::move(done).error()));
        }

        // The merged revision's own changes.
        auto theirs_reading = delta_of(repository, merged);
        auto theirs = co_await std::move(theirs_reading);
        if (!theirs) co_return Out(Err(std::move(theirs).error()));
        DRAV_LOG_DEBUG(kCommitTarget, "Weaving " + std::to_string(theirs.value().size()) + " delta entries");
        for (const DeltaRecord& entry : theirs.value()) {
            if (entry.action == kDeleteAction) continue;
            // The numbers in this delta belong to p2, so an entry goes to its path there and from
            // the path to the node here: p2's node 40 may be node 97 in this state.
            auto pathing = merged->node_path(repository, entry.node);
            auto path = co_await std::move(pathing);
            if (!path) continue;
            auto finding = state->find_node_link(repository, path.value());
            auto found = co_await std::move(finding);
            if (!found || found.value().node == 0 || found.value().node == node::INVALID) {
                DRAV_LOG_DEBUG(kCommitTarget,
                               "Ignore weaving history for path that does not exist in current state: " + path.value());
                continue;
            }
            LastBlock fresh;
            auto writing = write_record(repository, state, found.value().node, fresh, [&](state::NodeFileMetadata& record) {
                record.revision[1] = p2;
                // Kept as p2's own number, matching the revision stored beside it.
                record.node[1] = entry.node;
                record.action[1] = entry.action;
                record.flags[1] = static_cast<std::uint16_t>(entry.bits | 2);
            });
            if (auto done = co_await std::move(writing); !done) continue;
            ++stored;
        }
    }

    if (stored > 0) DRAV_LOG_INFO(kCommitTarget, "Stored history for " + std::to_string(stored) + " nodes");
    // Parents numbered 7 and 12 give 13, so the number is above both, whichever was merged into
    // the other.
    state->set_revision_number(highest + 1);
    co_return Out();
}

}  // namespace drav_revision::commit
