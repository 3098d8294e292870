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
        BlockRef block = state.live_block(node::block_of(current));
        if (!block) {
            auto loading = state.block(repository, node::block_of(current));
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return Err(std::move(loaded).error());
            block = std::move(loaded).value();
        }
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
// The dirty mark of one record in a block in hand; gives the record's parent.
std::uint32_t clear_dirty_in(State& state, const BlockRef& block, std::uint32_t index) {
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
    return parent;
}

StateTask<std::uint32_t> clear_dirty_one(State& state, RepositoryRef repository, std::uint32_t index) {
    BlockRef block = state.live_block(node::block_of(index));
    if (!block) {
        auto loading = state.block(repository, node::block_of(index));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        block = std::move(loaded).value();
    }
    co_return clear_dirty_in(state, block, index);
}

// Whether a directory has a dirty child, answered from blocks in memory; nothing when a
// block must be loaded or the node is a link (then the full check runs).
std::optional<StateResult<bool>> dirty_children_ready(const State& state, std::uint32_t index) {
    const std::optional<Node> record = state.node_if_loaded(index);
    if (!record || record->is_link()) return std::nullopt;
    if (record->is_file()) return StateResult<bool>(false);
    node::NodeWalk walk = node::NodeWalk::start(index);
    for (std::uint32_t k = record->child; node::is_link_to_node(k);) {
        const std::optional<Node> child = state.node_if_loaded(k);
        if (!child) return std::nullopt;
        if (auto step = node::walk_step(*child, k, index, walk); !step) return std::nullopt;
        if (child->flags & NodeFlags::Dirty.bits()) return StateResult<bool>(true);
        k = child->sibling;
    }
    return StateResult<bool>(false);
}

}  // namespace

StateTask<void> State::node_mark(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force) {
    auto walking = mark_walk(*this, std::move(repository), node, flags, force, kStagedRule);
    co_return co_await std::move(walking);
}

StateTask<void> State::node_mark_dirty(RepositoryRef repository, std::uint32_t node, NodeFlags flags, bool force) {
    auto guard = co_await dirty_marks_lock_.read();
    auto walking = mark_walk(*this, std::move(repository), node, flags, force, kDirtyRule);
    co_return co_await std::move(walking);
}

StateTask<void> State::node_clear_dirty(RepositoryRef repository, std::uint32_t node) {
    if (node == 0 || node == INVALID) co_return StateResult<void>{};
    auto guard = co_await dirty_marks_lock_.write();
    auto clearing = clear_dirty_one(*this, repository, node);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return Err(std::move(cleared).error());
    auto climbing = clear_ancestors(repository, cleared.value());
    co_return co_await std::move(climbing);
}

StateTask<void> State::clear_dirty_ancestors(RepositoryRef repository, std::uint32_t node) {
    auto guard = co_await dirty_marks_lock_.write();
    auto climbing = clear_ancestors(std::move(repository), node);
    co_return co_await std::move(climbing);
}

StateTask<void> State::clear_ancestors(RepositoryRef repository, std::uint32_t current) {
    // Each ancestor loses its mark once no child of it is dirty. A stored circle of parents
    // would clear forever: the climb is guarded as sibling walks are.
    std::optional<std::uint32_t> tortoise;
    std::uint64_t steps = 0, power = 1;
    while (current != 0 && current != INVALID) {
        if (tortoise == current)
            co_return Err(StateErrors(drav_base::error::InvalidNodeHierarchy{current, current, current}));
        if (steps == power) {
            tortoise = current;
            power *= 2;
            steps = 0;
        }
        ++steps;
        std::optional<StateResult<bool>> has_dirty = dirty_children_ready(*this, current);
        if (!has_dirty) {
            auto checking = node_has_dirty_children(repository, current);
            has_dirty = co_await std::move(checking);
        }
        if (!*has_dirty) co_return Err(std::move(*has_dirty).error());
        if (has_dirty->value()) co_return StateResult<void>{};
        if (BlockRef live = live_block(node::block_of(current))) {
            current = clear_dirty_in(*this, live, current);
            continue;
        }
        auto step = clear_dirty_one(*this, repository, current);
        auto stepped = co_await std::move(step);
        if (!stepped) co_return Err(std::move(stepped).error());
        current = stepped.value();
    }
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
