// Adding nodes: finding a free slot (the unused-block list first, then the last block, then a
// fresh block at the end), storing the name and record, and linking the node under its parent;
// and the registration of changed blocks that every node-changing operation shares.
#include <mutex>

#include "drav_revision/state/state.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using drav_base::Err;
using node::INVALID;
using node::NodeBlockWriter;

namespace {

// Hands out a slot of the block under its write guard: the free list first, then the next
// slot above the high-water mark. Index 0 (the root) and INVALID are never handed out.
std::optional<std::uint32_t> grab_node_unused(NodeBlockWriter& writer, std::uint32_t b) {
    node::NodeBlockHeader& header = writer.header();
    std::uint32_t slot;
    if (header.free_count > 0) {
        // The mask keeps only the slot within the block, so a stored free_head of 1029 gives slot
        // 5.
        slot = header.free_head & 511u;
        // A free record uses its sibling field as the link to the next free slot. It has to be
        // read here, before the record is zeroed below, or the rest of the free chain would be
        // lost.
        header.free_head = writer.node(slot).sibling;
        header.free_count -= 1;
    } else if (header.slot_count >= node::NODES_PER_BLOCK) {
        return std::nullopt;
    } else {
        slot = header.slot_count;
        header.slot_count += 1;
    }
    const std::uint32_t index = node::node_index(b, slot);
    if (index == 0 || index == INVALID) return std::nullopt;
    // Clears links, flags and name fields left from an earlier use. If node_add fails before it
    // writes the real record, the taken slot holds an empty record and not an old node.
    writer.node(slot) = Node{};
    return index;
}

// Both conditions are needed: a block whose slot_count has reached the limit still has room while
// its free chain holds one slot.
bool is_full(const node::NodeBlockHeader& header) {
    return header.free_count == 0 && header.slot_count == node::NODES_PER_BLOCK;
}

}  // namespace

// Registers a block once per index; later calls for the same index change nothing, so callers may
// repeat the call. It takes inner_lock_ itself, so callers first leave their own inner_lock_ scope
// and drop the block's writer. That keeps one lock order here: inner_lock_ before a block lock.
void State::block_modified(BlockRef block, std::uint64_t b) {
    std::unique_lock lock(inner_lock_);
    for (const auto& [registered, index] : inner_.modified_blocks)
        if (index == b) return;
    inner_.modified_blocks.emplace_back(std::move(block), b);
}

// Gives the larger of the in-memory list and the tree's count, since the list may cover only part
// of the tree. With 3 entries in memory and a tree count of 10 the result is 10.
std::uint64_t State::block_count() const {
    std::shared_lock lock(inner_lock_);
    const std::uint64_t n = inner_.blocks.size();
    if (inner_.tree && inner_.tree->block_count > n) return inner_.tree->block_count;
    return n;
}

// Appends a zeroed block and makes it the head of the unused-block list. Index choice, list growth
// and tree update happen under one exclusive hold, so two callers cannot get the same index. The
// returned reference and the registration in modified_blocks hold the block; the entry in
// inner_.blocks has to be locked to reach it.
StateResult<std::pair<std::uint32_t, BlockRef>> State::allocate_fresh_block() {
    BlockRef block;
    std::uint32_t b;
    {
        std::unique_lock lock(inner_lock_);
        std::uint64_t count = inner_.blocks.size();
        if (inner_.tree && inner_.tree->block_count > count) count = inner_.tree->block_count;
        if (count >= MAX_BLOCK_COUNT)
            return Err(StateErrors(kinds::Oversized{"tree block count limit reached: " + std::to_string(MAX_BLOCK_COUNT)}));
        b = static_cast<std::uint32_t>(count);
        block = NodeBlock::new_zeroed();
        // Position in the list is the block index, so the gap up to b is filled with empty entries
        // first. With 3 entries and b = 10, the list grows to 10 and the new block lands at
        // position 10.
        if (inner_.blocks.size() < b) inner_.blocks.resize(b);
        inner_.blocks.push_back(block);
        // Without a tree this stays INVALID, which ends the new block's list link.
        std::uint32_t old = INVALID;
        if (inner_.tree) {
            old = inner_.tree->unused_block_head;
            inner_.tree->block_count = b + 1;
            inner_.tree->unused_block_head = b;
            inner_.tree->flags |= TREE_MODIFIED;
        }
        NodeBlockWriter writer = block->write();
        if (b == 0) writer.header().slot_count = 1;  // the root's slot
        writer.header().next_unused_block = old;
        writer.set_modified();
    }
    // Done after the scope above because block_modified takes inner_lock_ again.
    block_modified(block, b);
    return std::pair{b, block};
}

// Looks only at what is in memory and loads nothing: an empty list, a released block or a full one
// gives none. The read lock is gone once this returns, so the answer is a hint, and node_add
// checks again through grab_node_unused under the write guard.
std::optional<std::pair<std::uint32_t, BlockRef>> State::try_recycle_last_block() {
    std::shared_lock lock(inner_lock_);
    if (inner_.blocks.empty()) return std::nullopt;
    const std::uint32_t b = static_cast<std::uint32_t>(inner_.blocks.size() - 1);
    BlockRef block = inner_.blocks[b].lock();
    if (!block) return std::nullopt;
    const node::NodeBlockReader reader = block->read();
    if (reader.header().free_count > 0 || reader.header().slot_count != node::NODES_PER_BLOCK)
        return std::pair{b, block};
    return std::nullopt;
}

// Puts block b at the head of the unused-block list. With head 4 and b = 9, the head becomes 9 and
// block 9 points to 4. If b is already the head nothing is done, as the block would otherwise
// point to itself.
void State::push_unused_block_list(std::uint32_t b, const BlockRef& block) {
    bool newly_modified = false;
    {
        std::unique_lock lock(inner_lock_);
        if (!inner_.tree || inner_.tree->unused_block_head == b) return;
        const std::uint32_t old = inner_.tree->unused_block_head;
        inner_.tree->unused_block_head = b;
        inner_.tree->flags |= TREE_MODIFIED;
        NodeBlockWriter writer = block->write();
        writer.header().next_unused_block = old;
        newly_modified = !writer.set_modified();
    }
    if (newly_modified) block_modified(block, b);
    // Needed even when the block was already marked, because the tree's list head has changed too.
    mark_dirty();
}

// Errs towards true: false is given only when the block is not in memory and the stored list is
// absent or has a zero hash for it. A wrong true costs a load in node_add, while a wrong false
// would leave old metadata on a reused slot.
bool State::metadata_may_be_set(std::uint32_t b) const {
    std::shared_lock lock(inner_lock_);
    if (b < inner_.metadata_blocks.size() && !inner_.metadata_blocks[b].expired()) return true;
    if (!inner_.tree || inner_.tree->file_metadata_block_list_hash.is_zero()) return false;
    const std::vector<std::uint8_t>* list = inner_.metadata_block_list.get();
    if (!list || list->size() / 32 <= b) return true;  // not known yet: look
    // The list is a run of 32-byte hashes, one per block, so block 3 is at bytes 96 to 127. A
    // single nonzero byte means a metadata block was stored.
    for (std::size_t i = 0; i < 32; ++i)
        if ((*list)[std::size_t{b} * 32 + i] != 0) return true;
    return false;
}

// Works in three stages: take a slot, link the node under its parent, then clear metadata left on
// the slot. The semaphore permit covers the first stage only; after that the slot is already taken
// in its block header, so another add cannot get it.
StateTask<std::uint32_t> State::node_add(RepositoryRef repository, std::uint32_t parent, std::string name, Node record) {
    std::uint32_t added = INVALID;
    {
        auto acquiring = node_add_semaphore_.acquire();
        std::optional<rt::Semaphore::Permit> permit = co_await std::move(acquiring);
        if (!permit) co_return Err(StateErrors::internal("Failed to add node"));

        auto reading = tree(repository);
        auto tree_read = co_await std::move(reading);
        if (!tree_read) co_return Err(std::move(tree_read).error());
        // The walk below stops at an index at or past count, and relies on INVALID being such an
        // index.
        std::uint32_t candidate = tree_read.value().unused_block_head;
        const std::uint64_t count = block_count();

        // The unused-block list: blocks that may still have a free slot.
        while (candidate < count && added == INVALID) {
            auto loading = block(repository, candidate);
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return Err(std::move(loaded).error());
            BlockRef candidate_block = std::move(loaded).value();
            std::uint32_t next;
            bool full;
            bool newly_modified = false;
            {
                NodeBlockWriter writer = candidate_block->write();
                // Read before the unlinking below overwrites the field with INVALID; the walk
                // continues from this copy.
                next = writer.header().next_unused_block;
                const bool had_room = !is_full(writer.header());
                const auto slot = grab_node_unused(writer, candidate);
                if (slot) {
                    added = *slot;
                    newly_modified = !writer.set_modified();
                }
                // True if the block had no room, gave no slot, or just gave its last one. In the
                // last case the node is added and the block still leaves the list.
                full = !had_room || !slot || is_full(writer.header());
            }
            if (newly_modified) block_modified(candidate_block, candidate);
            if (added != INVALID) mark_dirty();
            if (full) {
                bool unlinked_modified = false;
                bool unlinked = false;
                {
                    std::unique_lock lock(inner_lock_);
                    // Checked again under the lock, since the head may have moved while the block
                    // was loading. With a list 7, 4 and block 7 full, the head becomes 4 and block
                    // 7 points nowhere, so the next candidate is again the head.
                    if (inner_.tree && inner_.tree->unused_block_head == candidate) {
                        inner_.tree->unused_block_head = next;
                        inner_.tree->flags |= TREE_MODIFIED;
                        NodeBlockWriter writer = candidate_block->write();
                        writer.header().next_unused_block = INVALID;
                        unlinked_modified = !writer.set_modified();
                        unlinked = true;
                    }
                }
                if (unlinked_modified) block_modified(candidate_block, candidate);
                if (unlinked) mark_dirty();
            }
            // A block that names itself as next ends the walk, which would otherwise never finish.
            if (added == INVALID) candidate = next == candidate ? INVALID : next;
        }

        // The last block, when it is in memory and has room.
        if (added == INVALID) {
            if (auto last = try_recycle_last_block()) {
                auto& [b, last_block] = *last;
                {
                    NodeBlockWriter writer = last_block->write();
                    if (const auto slot = grab_node_unused(writer, b)) {
                        added = *slot;
                        writer.set_modified();
                    }
                }
                if (added != INVALID) {
                    block_modified(last_block, b);
                    mark_dirty();
                    // Later adds then find this block through the list. If its last slot was just
                    // taken, the next walk sees it as full and unlinks it.
                    push_unused_block_list(b, last_block);
                }
            }
        }

        // A fresh block at the end.
        if (added == INVALID) {
            auto allocated = allocate_fresh_block();
            if (!allocated) co_return Err(std::move(allocated).error());
            auto [b, fresh] = std::move(allocated).value();
            {
                NodeBlockWriter writer = fresh->write();
                if (const auto slot = grab_node_unused(writer, b)) {
                    added = *slot;
                    writer.set_modified();
                }
            }
            if (added == INVALID)
                co_return Err(StateErrors::internal("grab_node_unused returned INVALID on a freshly-allocated block"));
            block_modified(fresh, b);
            mark_dirty();
        }
    }

    // The node is complete before it becomes reachable: its name is stored and its record
    // written under the same hold that links it as the parent's first child, so a failed
    // name store leaves the slot taken but unlinked and the parent's children untouched.
    auto parent_loading = block(repository, node::block_of(parent));
    auto parent_loaded = co_await std::move(parent_loading);
    if (!parent_loaded) co_return Err(std::move(parent_loaded).error());
    BlockRef parent_block = std::move(parent_loaded).value();
    // The name is stored through the new node's block, so this one is loaded with its name table;
    // the parent's block only has its child link changed.
    auto new_loading = block_with_nametable(repository, node::block_of(added));
    auto new_loaded = co_await std::move(new_loading);
    if (!new_loaded) co_return Err(std::move(new_loaded).error());
    BlockRef new_block = std::move(new_loaded).value();

    bool parent_newly_modified = false;
    bool new_newly_modified = false;
    {
        // Parent and child often share a block. One writer must then serve both, as a second write
        // lock on the same block would wait on the first.
        const bool same = parent_block == new_block;
        // Two block locks are taken in ascending block index.
        std::optional<NodeBlockWriter> first;
        std::optional<NodeBlockWriter> second;
        const bool parent_first = node::block_of(parent) < node::block_of(added);
        if (same) {
            first.emplace(new_block->write());
        } else if (parent_first) {
            first.emplace(parent_block->write());
            second.emplace(new_block->write());
        } else {
            first.emplace(new_block->write());
            second.emplace(parent_block->write());
        }
        // Maps the lock order back to the roles. With the parent in block 5 and the new node in
        // block 2, first holds block 2 and second block 5, so the parent's writer is second.
        NodeBlockWriter& parent_writer = same || parent_first ? *first : *second;
        NodeBlockWriter& new_writer = same || !parent_first ? *first : *second;
        auto stored = new_writer.node_name_store(name, 0, 0);
        if (!stored) {
            co_return Err(drav_error_set::forward_error<StateErrors>(
                std::move(stored).error(),
                drav_error_set::Location::at(std::source_location::current(), "Storing new node name")));
        }
        Node& parent_record = parent_writer.node(node::slot_of(parent));
        record.parent = parent;
        // The old first child becomes the new node's sibling, so this must come before
        // parent_record.child is replaced. If the parent's child was 12 and 30 is added, 30 points
        // to 12 and the parent to 30. Parent, sibling and name fields passed in by the caller are
        // overwritten.
        record.sibling = parent_record.child;
        record.name_offset = stored.value().first;
        record.name_length = stored.value().second;
        new_writer.node(node::slot_of(added)) = record;
        parent_record.child = added;
        parent_newly_modified = !parent_writer.set_modified();
        // With a shared block the line above has already marked it, and the parent's registration
        // covers both records.
        if (!same) new_newly_modified = !new_writer.set_modified();
    }
    if (parent_newly_modified) block_modified(parent_block, node::block_of(parent));
    if (new_newly_modified) block_modified(new_block, node::block_of(added));
    mark_dirty();

    // Stale file metadata of a reused slot. A block that is not in memory and was never
    // stored holds nothing to clear: it is not made just to be found empty.
    if (!metadata_may_be_set(node::block_of(added))) co_return added;
    auto metadata_loading = block_file_metadata(repository, node::block_of(added));
    auto metadata_loaded = co_await std::move(metadata_loading);
    if (!metadata_loaded) co_return Err(std::move(metadata_loaded).error());
    MetadataBlockRef metadata = std::move(metadata_loaded).value();
    bool metadata_newly_modified = false;
    {
        NodeFileMetadataBlock::Writer writer = metadata->write();
        // Metadata entries use the same slot numbers as the node block.
        NodeFileMetadata& entry = writer.data().entries[node::slot_of(added)];
        // An entry that is already zero is left alone, so the metadata block is not marked and
        // stored again for nothing.
        if (!entry.metadata.is_zero()) {
            entry.metadata = drav_base::Hash();
            metadata_newly_modified = !writer.set_modified();
        }
    }
    if (metadata_newly_modified) {
        block_file_metadata_modified(metadata, node::block_of(added));
        mark_dirty();
    }
    co_return added;
}

}  // namespace drav_revision::state
