// Reading and setting a state's delta block, and the staged-anchor rebase.
#include "drav_revision/state/delta.h"

#include <cstring>
#include <mutex>

#include "drav_revision/anchor/anchors.h"
#include "state_io.h"

namespace drav_revision::state {

using drav_base::Err;
using drav_base::Hash;

// Chooses one action by fixed priority: delete, add, move, copy. Modify and merge are independent
// bits beside it. A node flagged StagedDelete, StagedMove and StagedModify becomes a Delete record
// with ContentModified set; one flagged only StagedModify keeps the action None with that same
// bit.
DeltaRecord delta_record_for(std::uint32_t node, NodeFlags flags) {
    DeltaRecord record;
    record.node = node;
    DeltaAction action = DeltaAction::None;
    if (flags.contains(NodeFlags::StagedDelete))
        action = DeltaAction::Delete;
    else if (flags.contains(NodeFlags::StagedAdd))
        action = DeltaAction::Add;
    else if (flags.contains(NodeFlags::StagedMove))
        action = DeltaAction::Move;
    else if (flags.contains(NodeFlags::StagedCopy))
        action = DeltaAction::Copy;
    record.action = static_cast<std::uint16_t>(action);
    if (flags.contains(NodeFlags::StagedModify)) record.bits |= delta_bits::ContentModified;
    if (flags.contains(NodeFlags::StagedMerge)) record.bits |= delta_bits::Merge;
    return record;
}

std::vector<DeltaRecord> delta_records(std::span<const std::uint8_t> block) {
    // The division drops a trailing partial record: a block of two and a half records gives two.
    std::vector<DeltaRecord> records(block.size() / sizeof(DeltaRecord));
    // Copying the bytes puts no alignment demand on the block. The empty case is kept away from
    // memcpy, which must not be given a null pointer even for zero bytes.
    if (!records.empty()) std::memcpy(static_cast<void*>(records.data()), block.data(), records.size() * sizeof(DeltaRecord));
    return records;
}

StateTask<drav_base::Bytes> State::delta_block(RepositoryRef repository) {
    auto reading = tree(repository);
    auto tree_read = co_await std::move(reading);
    if (!tree_read) co_return Err(std::move(tree_read).error());
    auto block_reading = immutable::read(std::nullopt, io::cached_read_options(*repository), repository,
                                         drav_base::Address::zero_context_hash(tree_read.value().delta_block_hash));
    auto read = co_await std::move(block_reading);
    if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Failed to deserialize delta block"));
    co_return std::move(read).value();
}

// Changes the loaded tree in memory under the exclusive lock. It does not load the tree, so
// something has to have done that before, or the call fails.
StateResult<void> State::set_delta_block(const Hash& hash, std::uint32_t count) {
    std::unique_lock lock(inner_lock_);
    if (!inner_.tree) return Err(StateErrors::internal("Tree not loaded"));
    Tree& tree = *inner_.tree;
    // The same hash means the same block, so the tree is not marked as modified and count is
    // ignored.
    if (tree.delta_block_hash == hash) return {};
    tree.delta_block_hash = hash;
    tree.delta_count = count;
    tree.flags |= TREE_MODIFIED;
    return {};
}

// Drops a staged anchor that differs from `current` and carries its dirty paths over to the
// working copy. The order is load, collect, clear, mark. Having no working copy, no readable
// staged revision, or one equal to `current` counts as success with nothing done.
StateTask<void> rebase_staged_anchor(RepositoryRef repository, Hash current, const StagedRebaseServices& services) {
    instance::WorkingCopy* working_copy = repository->working_copy();
    if (!working_copy) co_return StateResult<void>{};
    auto staged_loading = anchor::load_staged_revision(*working_copy);
    auto staged_hash = co_await std::move(staged_loading);
    if (!staged_hash || !staged_hash.value()) co_return StateResult<void>{};
    const Hash staged_revision = *staged_hash.value();
    if (staged_revision == current) co_return StateResult<void>{};

    auto loading = State::deserialize(repository, staged_revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    std::shared_ptr<State> staged = std::move(loaded).value();
    // Asked of node 0, the root, so that the tree is searched for paths only if something below it
    // is dirty.
    auto checking = staged->node_has_dirty_children(repository, 0);
    auto dirty = co_await std::move(checking);
    if (!dirty) co_return Err(std::move(dirty).error());

    // The dirty paths are collected before the staged anchor is cleared, so that a failed
    // collection leaves the working copy's marks where they were.
    std::vector<util::path::RelativePath> paths;
    if (dirty.value()) {
        // paths is filled through a reference, so it has to stay in this frame until the await is
        // over.
        auto collecting = services.collect_dirty_paths(staged, repository, 0, util::path::RelativePathBuf(), paths);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Err(std::move(collected).error());
    }
    // From here on no separate staged state exists; a failure to record that is not reported.
    auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
    (void)co_await std::move(clearing);
    // Reached after the clearing, so a staged state without dirty paths loses its anchor too.
    if (paths.empty()) co_return StateResult<void>{};
    auto marking = services.dirty_relative_paths(repository, std::move(paths));
    co_return drav_error_set::forward<StateErrors>(co_await std::move(marking),
                                                   "Failed to apply dirty paths during staged rebase");
}

}  // namespace drav_revision::state
