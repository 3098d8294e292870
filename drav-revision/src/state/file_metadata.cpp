// File-metadata blocks: their stored forms, loading on first use through the state's block
// list, and the registration of changed blocks for the next write.
#include "drav_revision/state/file_metadata.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "drav_base/allocator/allocator.h"
#include "drav_revision/state/state.h"
#include "metadata_block_read.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

std::string NodeFileMetadata::to_string() const {
    return "NodeFileMetadata { metadata: " + metadata.to_string() + ", repository: " + repository.to_string() +
           ", revision: [" + revision[0].to_string() + ", " + revision[1].to_string() + "], node: [" +
           std::to_string(node[0]) + ", " + std::to_string(node[1]) + "], action: [" + std::to_string(action[0]) +
           ", " + std::to_string(action[1]) + "], flags: [" + std::to_string(flags[0]) + ", " +
           std::to_string(flags[1]) + "] }";
}

// The new block is value-initialised, so whatever the current form has beyond these three members
// keeps its initial value. The caller owns the result and the old block is left unchanged.
std::unique_ptr<NodeFileMetadataBlockData> NodeFileMetadataBlockDataV0::into_current() const {
    auto current = std::make_unique<NodeFileMetadataBlockData>();
    current->flags = flags;
    current->reserved0 = reserved0;
    // The length is the size of the old array, not of the new one. The copy is right only while
    // the old entries have the same layout as the leading bytes of the current entries, so a
    // change to the entry type needs a conversion here.
    std::memcpy(static_cast<void*>(current->entries), entries, sizeof entries);
    return current;
}

// The mask wraps a slot past the end back into the block, which works only while
// FILE_METADATA_PER_BLOCK is a power of two. With 8 entries per block, for example, slot 9 would
// read entry 1. The entry is returned by value, so the caller's copy stays valid after the lock is
// released.
NodeFileMetadata NodeFileMetadataBlock::node(std::size_t slot) const {
    std::shared_lock lock(lock_);
    return data_.entries[slot & (FILE_METADATA_PER_BLOCK - 1)];
}

namespace io {

namespace {

// The stored bytes of the block at `address`, in whichever form it was written.
rt::Task<drav_base::Result<drav_base::Bytes, immutable::ImmutableError>> read_metadata_bytes(
    RepositoryRef repository, drav_base::Address address) {
    immutable::ReadOptions options = io::cached_read_options(*repository);
    options.priority = true;
    options.max_size = sizeof(NodeFileMetadataBlockData);
    auto reading = immutable::read(std::nullopt, options, repository, address);
    co_return co_await std::move(reading);
}

// The message names only the current form's size, although both callers have compared the content
// with the older form as well by the time they get here.
immutable::ImmutableError unexpected_size(std::size_t size) {
    return immutable::ImmutableError::internal("unexpected size: slice " + std::to_string(sizeof(NodeFileMetadataBlockData)) +
                                               " vs content " + std::to_string(size));
}

// Shared by the waiting load and the immediate one in block_file_metadata_now, so both ask for a
// block in the same way.
immutable::ReadOptions block_read_options(const StateRepository& repository) {
    immutable::ReadOptions options = io::cached_read_options(repository);
    options.priority = true;
    options.max_size = sizeof(NodeFileMetadataBlockData);
    return options;
}

// The current form decoded and checked straight into a new block's image: no separate buffer,
// no clearing and no copy. From the library's allocator, which keeps the pages of a freed block
// for the next.
drav_storage::read::Placement placement_in(MetadataBlockRef& placed) {
    // The callback holds a reference to the caller's pointer, so that variable has to outlive the
    // read. Both users keep it as a local until their read has finished.
    return [&placed](std::uint64_t size) -> std::span<std::uint8_t> {
        // Room is given only for content of exactly the current form's size. The older form gets
        // an empty span, and load_metadata_block converts it from the returned bytes instead.
        if (size != sizeof(NodeFileMetadataBlockData)) return {};
        // A repeated call hands out the same block again instead of replacing it.
        if (!placed) {
            placed = std::allocate_shared<NodeFileMetadataBlock>(
                drav_base::allocator::LibraryAllocator<NodeFileMetadataBlock>(), NodeFileMetadataBlock::Unfilled{});
        }
        // The writer ends with this call while the span lives on. That works because the block is
        // not yet in the state's list, so no other task can find it there while its bytes are
        // still arriving.
        NodeFileMetadataBlock::Writer writer = placed->write();
        return {reinterpret_cast<std::uint8_t*>(&writer.data()), sizeof(NodeFileMetadataBlockData)};
    };
}

}  // namespace

// Gives the bare data rather than a shared block, with the flags just as they were stored; the
// reduction to FILE_METADATA_KEPT_FLAGS is made by load_metadata_block.
rt::Task<drav_base::Result<std::unique_ptr<NodeFileMetadataBlockData>, immutable::ImmutableError>> read_metadata_block(
    RepositoryRef repository, drav_base::Address address) {
    auto reading = read_metadata_bytes(std::move(repository), address);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const drav_base::Bytes bytes = std::move(read).value();
    // The form is told from the byte count alone, so the two forms must keep different sizes.
    // Content of neither size is an error.
    if (bytes.size() == sizeof(NodeFileMetadataBlockData)) {
        auto block = std::make_unique<NodeFileMetadataBlockData>();
        std::memcpy(static_cast<void*>(block.get()), bytes.data(), bytes.size());
        co_return std::move(block);
    }
    if (bytes.size() == sizeof(NodeFileMetadataBlockDataV0)) {
        auto old = std::make_unique<NodeFileMetadataBlockDataV0>();
        std::memcpy(static_cast<void*>(old.get()), bytes.data(), bytes.size());
        co_return old->into_current();
    }
    co_return Err(unexpected_size(bytes.size()));
}

// The block ends up filled in one of two ways: in place through the placement, or from bytes the
// read hands back. In both cases its flags are masked before it is returned, and registering it in
// the state is left to the caller.
rt::Task<drav_base::Result<MetadataBlockRef, immutable::ImmutableError>> load_metadata_block(RepositoryRef repository,
                                                                                             drav_base::Address address) {
    MetadataBlockRef placed;
    // Worked out first, because the next call moves the repository reference away.
    const immutable::ReadOptions options = block_read_options(*repository);
    auto placing = immutable::read_placed(options, std::move(repository), address, placement_in(placed));
    auto read = co_await std::move(placing);
    if (!read) co_return Err(std::move(read).error());
    // No bytes in the result means that the content went straight into the placed block, so that
    // block exists and is complete here.
    if (!read.value()) {
        // Flags outside the kept set do not survive a load: whatever was stored in them is cleared
        // before anyone sees the block.
        placed->write().data().flags &= FILE_METADATA_KEPT_FLAGS;
        co_return placed;
    }
    const drav_base::Bytes bytes = std::move(*read.value());
    // From here on the returned bytes are the content, and a block that the placement may have
    // made is left unused.
    MetadataBlockRef block;
    if (bytes.size() == sizeof(NodeFileMetadataBlockData)) {
        // Read the ordinary way (fetched, or repaired): copied from the bytes into the block.
        block = std::allocate_shared<NodeFileMetadataBlock>(
            drav_base::allocator::LibraryAllocator<NodeFileMetadataBlock>(), NodeFileMetadataBlock::Unfilled{});
        // One writer covers both the copy and the masking, and it ends with this branch, before
        // the block is returned.
        NodeFileMetadataBlock::Writer writer = block->write();
        std::memcpy(static_cast<void*>(&writer.data()), bytes.data(), bytes.size());
        writer.data().flags &= FILE_METADATA_KEPT_FLAGS;
    } else if (bytes.size() == sizeof(NodeFileMetadataBlockDataV0)) {
        auto old = std::make_unique<NodeFileMetadataBlockDataV0>();
        std::memcpy(static_cast<void*>(old.get()), bytes.data(), bytes.size());
        block = std::make_shared<NodeFileMetadataBlock>(*old->into_current());
        block->write().data().flags &= FILE_METADATA_KEPT_FLAGS;
    } else {
        co_return Err(unexpected_size(bytes.size()));
    }
    co_return block;
}

}  // namespace io

using io::load_metadata_block;

// Finds the live block, or loads it, or makes an empty one if nothing is stored for the index. The
// state's list holds weak references, so a block that nobody keeps is loaded again on the next
// call. No inner lock is held across a wait, which is why the list is looked at again after the
// waits.
StateTask<MetadataBlockRef> State::block_file_metadata(RepositoryRef repository, std::size_t b) {
    {
        std::shared_lock lock(inner_lock_);
        if (b < inner_.metadata_blocks.size())
            if (MetadataBlockRef live = inner_.metadata_blocks[b].lock()) co_return live;
    }
    auto reading = tree(repository);
    auto tree_read = co_await std::move(reading);
    if (!tree_read) co_return Err(std::move(tree_read).error());
    const Tree tree = tree_read.value();

    std::shared_ptr<const std::vector<std::uint8_t>> list;
    {
        std::unique_lock lock(inner_lock_);
        // Another task may have registered the block while the tree was being read.
        if (b < inner_.metadata_blocks.size())
            if (MetadataBlockRef live = inner_.metadata_blocks[b].lock()) co_return live;
        // Checked after the live lookup, so the range applies only to blocks that still have to be
        // loaded or made.
        if (b >= tree.block_count) co_return Err(StateErrors::internal("Invalid block index: " + std::to_string(b)));
        if (b >= inner_.metadata_blocks.size()) inner_.metadata_blocks.resize(tree.block_count);
        list = inner_.metadata_block_list;
    }

    MetadataBlockRef block;
    bool created = false;
    if (io::list_entries(list.get()) <= b) {
        // Tasks that lack the list wait here, and the list is fetched again once the permit is
        // held: an earlier holder may have stored it meanwhile, which saves a second read.
        auto acquiring = metadata_list_semaphore_.acquire();
        auto permit = co_await std::move(acquiring);
        if (!permit) co_return Err(StateErrors::internal("Failed to deserialize metadata"));
        {
            std::shared_lock lock(inner_lock_);
            list = inner_.metadata_block_list;
        }
        if (io::list_entries(list.get()) <= b) {
            // A zero hash means the tree names no stored list, so the block can only be a new one.
            if (tree.file_metadata_block_list_hash.is_zero()) {
                created = true;
            } else {
                auto list_reading = io::read_list(repository, tree.file_metadata_block_list_hash, tree.block_count);
                auto read = drav_error_set::forward<StateErrors>(co_await std::move(list_reading),
                                                                 "Failed to deserialize node block list");
                if (!read) co_return Err(std::move(read).error());
                list = std::move(read).value();
                std::unique_lock lock(inner_lock_);
                inner_.metadata_block_list = list;
            }
        }
    }
    if (!created) {
        // An index past the end of the list counts as a zero entry, and a zero entry means no
        // stored block. With a list of 3 entries and b = 5, for example, the list is read if need
        // be, the entry comes out zero and an empty block is made.
        const Hash entry = io::list_entries(list.get()) > b ? io::list_entry(*list, b) : Hash();
        if (entry.is_zero()) {
            created = true;
        } else {
            auto block_reading = load_metadata_block(repository, drav_base::Address::zero_context_hash(entry));
            auto read = co_await std::move(block_reading);
            if (!read)
                co_return Err(StateErrors::internal_with_context(std::move(read).error(),
                                                                 "Failed to deserialize file metadata block"));
            block = std::move(read).value();
        }
    }
    if (!block) block = std::make_shared<NodeFileMetadataBlock>();
    std::unique_lock lock(inner_lock_);
    if (b >= inner_.metadata_blocks.size()) inner_.metadata_blocks.resize(b + 1);
    // If another task registered a block during the load, its block wins and this one is dropped.
    // Everyone then shares one block per index; two live copies would let changes made in one go
    // unseen in the other.
    if (MetadataBlockRef live = inner_.metadata_blocks[b].lock()) co_return live;
    inner_.metadata_blocks[b] = block;
    co_return block;
}

// The variant that does not wait. Null says only that the block could not be had this way: the
// tree was not at hand, the index was out of range, the entry was zero or the local placement
// failed. Unlike block_file_metadata it neither makes an empty block nor reports an error.
MetadataBlockRef State::block_file_metadata_now(const StateRepository& repository, std::size_t b) {
    {
        std::shared_lock lock(inner_lock_);
        if (b < inner_.metadata_blocks.size())
            if (MetadataBlockRef live = inner_.metadata_blocks[b].lock()) return live;
    }
    const std::optional<Tree> tree = tree_now(repository);
    if (!tree || b >= tree->block_count) return nullptr;
    const Hash entry = block_list_entry_now(repository, &Inner::metadata_block_list,
                                            tree->file_metadata_block_list_hash, tree->block_count, b);
    if (entry.is_zero()) return nullptr;
    MetadataBlockRef placed;
    if (!immutable::place_local_now(io::block_read_options(repository), repository,
                                    drav_base::Address::zero_context_hash(entry), io::placement_in(placed)))
        return nullptr;
    // The same masking as in load_metadata_block, needed here because this path places the content
    // itself. It comes before registration, so other tasks see only the kept flags.
    placed->write().data().flags &= FILE_METADATA_KEPT_FLAGS;
    std::unique_lock lock(inner_lock_);
    if (b >= inner_.metadata_blocks.size()) inner_.metadata_blocks.resize(std::max<std::size_t>(tree->block_count, b + 1));
    if (MetadataBlockRef live = inner_.metadata_blocks[b].lock()) return live;
    inner_.metadata_blocks[b] = placed;
    return placed;
}

// Each index is registered at most once, and the block registered first stays. With indexes 2 and
// 7 present, a call for 7 changes nothing and a call for 3 appends. The search is linear and runs
// under the exclusive lock.
void State::block_file_metadata_modified(MetadataBlockRef block, std::size_t b) {
    {
        std::unique_lock lock(inner_lock_);
        for (const auto& [registered, index] : inner_.modified_metadata_blocks)
            if (index == b) return;
        inner_.modified_metadata_blocks.emplace_back(block, b);
    }
}

}  // namespace drav_revision::state
