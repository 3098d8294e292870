// Staged and dirty marks on nodes, carried up to the ancestors that do not carry them yet, and
// taken back up to the first ancestor that still has a dirty child.
#include "drav_revision/state/state.h"

namespace drav_revision::state {

using drav_base::Err;
using node::INVALID;

namespace {

// How one walk rewrites a record's flags.
struct MarkRule {
    std::uint16_t kept;     // bits of the record that stay
    std::uint16_t taken;    // bits taken from the mark
    std::uint16_t always;   // bits always set
    std::uint16_t ancestor; // the mark carried to ancestors
    bool merge_rule;        // a staged merge (conflict) on the record is kept
};

constexpr MarkRule kStagedRule{0x800F, 0x7FE0, 0x10, 0x10, true};
constexpr MarkRule kDirtyRule{0xFC17, 0x3E8, 0x0, 0x8, false};

}  // namespace

namespace {

StateTask<void> mark_walk(State& state, RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force,
                          MarkRule rule) {
    std::uint32_t current = node;
    std::uint16_t mark = flags.bits();
    while (current != 0 && current != INVALID) {
        auto loading = state.block(repository, node::block_of(current));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        BlockRef block = std::move(loaded).value();
        std::uint32_t next;
        bool newly_modified;
        {
            node::NodeBlockWriter writer = block->write();
            Node& record = writer.node(node::slot_of(current));
            const std::uint16_t r = record.flags;
            if (!force && (r & mark) == mark) co_return StateResult<void>{};
            if (rule.merge_rule) {
                if ((r & NodeFlags::StagedMerge.bits()) == NodeFlags::StagedMerge.bits())
                    mark |= NodeFlags::StagedMerge.bits();
                if ((r & NodeFlags::StagedMergeConflict.bits()) == NodeFlags::StagedMergeConflict.bits())
                    mark |= NodeFlags::StagedMergeConflict.bits();
            }
            record.flags = static_cast<std::uint16_t>((r & rule.kept) | (mark & rule.taken) | rule.always);
            next = record.parent;
            newly_modified = !writer.set_modified();
        }
        if (newly_modified) state.block_modified(block, node::block_of(current));
        state.mark_dirty();
        current = next;
        mark = rule.ancestor;
        force = false;
    }
    // The walk passed the top level: block 0 is registered although the root stays unchanged.
    auto loading = state.block(repository, 0);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    BlockRef root_block = std::move(loaded).value();
    const bool newly_modified = !root_block->write().set_modified();
    if (newly_modified) {
        state.block_modified(root_block, 0);
        state.mark_dirty();
    }
    co_return StateResult<void>{};
}

// Clears the dirty mark of one record: only Dirty on a staged node, Dirty and the action bits
// otherwise. Returns the record's parent.
StateTask<std::uint32_t> clear_dirty_one(State& state, RepositoryRef repository, std::uint32_t index) {
    auto loading = state.block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    BlockRef block = std::move(loaded).value();
    const std::uint32_t parent = block->node(node::slot_of(index)).parent;
    bool newly_modified;
    {
        node::NodeBlockWriter writer = block->write();
        Node& record = writer.node(node::slot_of(index));
        const std::uint16_t r = record.flags;
        record.flags = static_cast<std::uint16_t>((r & NodeFlags::Staged.bits()) ? (r & 0xFFF7) : (r & 0xFC07));
        newly_modified = !writer.set_modified();
    }
    if (newly_modified) state.block_modified(block, node::block_of(index));
    state.mark_dirty();
    co_return parent;
}

}  // namespace

StateTask<void> State::node_mark(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force) {
    auto walking = mark_walk(*this, std::move(repository), node, flags, force, kStagedRule);
    co_return co_await std::move(walking);
}

StateTask<void> State::node_mark_dirty(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force) {
    auto walking = mark_walk(*this, std::move(repository), node, flags, force, kDirtyRule);
    co_return co_await std::move(walking);
}

StateTask<void> State::node_clear_dirty(RepositoryRef repository, std::uint32_t node) {
    if (node == 0 || node == INVALID) co_return StateResult<void>{};
    auto clearing = clear_dirty_one(*this, repository, node);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return Err(std::move(cleared).error());
    std::uint32_t current = cleared.value();
    // Each ancestor loses its mark once no child of it is dirty; a circle of parents ends the
    // walk after more steps than the state has slots.
    std::uint64_t steps = 0;
    const std::uint64_t limit = block_count() * node::NODES_PER_BLOCK + 1;
    while (current != 0 && current != INVALID) {
        if (++steps > limit)
            co_return Err(StateErrors(drav_base::error::InvalidNodeHierarchy{current, current, current}));
        auto checking = node_has_dirty_children(repository, current);
        auto checked = co_await std::move(checking);
        if (!checked) co_return Err(std::move(checked).error());
        if (checked.value()) co_return StateResult<void>{};
        auto step = clear_dirty_one(*this, repository, current);
        auto stepped = co_await std::move(step);
        if (!stepped) co_return Err(std::move(stepped).error());
        current = stepped.value();
    }
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
