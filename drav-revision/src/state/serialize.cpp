// Writing a state: the blocks on the modified lists (each by its own task), the two block
// lists that name them, the link list when it changed, the tree record when it is marked
// modified, and last the header, whose hash is the new identity of the tree.
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "drav_base/allocator/allocator.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr std::string_view kStateTarget = "drav_revision::state";
// Refresh tasks of a version-1 state in flight at once: one per block could be a million.
constexpr std::size_t kRefreshInFlight = 256;

using BlockWritten = StateResult<std::pair<Hash, std::uint64_t>>;

// Stores a record (or any bytes) with the options of state objects; the hash of its address.
rt::Task<drav_base::Result<Hash, immutable::ImmutableError>> store(RepositoryRef repository, drav_base::Bytes bytes,
                                                                   bool root = false) {
    // The options are made before the repository reference is moved into the write below, which
    // leaves it empty. Only the state header is stored with `root` set; blocks, names, lists,
    // links and the tree record use the default.
    const immutable::WriteOptions options = io::state_write_options(*repository, root);
    auto writing = immutable::write_with_tracker(std::move(repository), std::move(bytes), drav_base::Context(), options,
                                                 nullptr);
    auto written = co_await std::move(writing);
    if (!written) co_return Err(std::move(written).error());
    // The write yields a pair, and the hash inside its address is the only part passed on. Callers
    // put that hash into the record one level up, so a stored object is found again only through
    // its parent.
    co_return written.value().first.hash;
}

template <class Record>
drav_base::Bytes bytes_of(const Record& record) {
    // The bytes are the record's memory as it stands, so the order, size and padding of the fields
    // are the stored format: changing the struct changes what is written and the hash that names
    // it. The copy lets the record change or go away while the write is suspended.
    return drav_base::Bytes::copy_of(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record)));
}

// Bytes that view a record of their own and keep it alive.
template <class Record>
drav_base::Bytes bytes_viewing(std::shared_ptr<const Record> record) {
    // The view is taken before the pointer is moved on the next line; after the move `record` is
    // null and could no longer give the address. The object itself does not move, so the view
    // stays valid as long as the returned bytes hold it.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(record.get()), sizeof(Record));
    return drav_base::Bytes(std::shared_ptr<const void>(std::move(record)), view);
}

// A copy of a block image in the library's memory, where the store's payloads live too.
template <class Image>
std::shared_ptr<Image> image_copy(const Image& data) {
    return std::allocate_shared<Image>(drav_base::allocator::LibraryAllocator<Image>(), data);
}

// The image as stored, copied once into memory of its own: only the names-appended and
// slots-discarded marks of the block flags are kept.
drav_base::Bytes stored_image(const node::NodeBlockData& data) {
    auto copy = image_copy(data);
    // The mask is applied to the copy, so the block in memory keeps its working flags. `serialize`
    // depends on this: it clears the push-pending mark of the live block itself, and only once the
    // tree with the push is in the state.
    copy->header.flags &= node::block_flags::KeptInImage;
    return bytes_viewing<node::NodeBlockData>(std::move(copy));
}

drav_base::Bytes stored_image(const NodeFileMetadataBlockData& data) {
    auto copy = image_copy(data);
    copy->flags &= FILE_METADATA_KEPT_FLAGS;
    return bytes_viewing<NodeFileMetadataBlockData>(std::move(copy));
}

// Writes one node block in two stores, names first, because the block image carries the hash of
// its name table and so cannot be hashed before it. The index `b` passes through untouched and
// comes back with the hash, since tasks finish in any order and the collector needs it to find the
// entry to fill.
rt::Task<BlockWritten> node_block_task(BlockRef block, std::uint64_t b, RepositoryRef repository) {
    auto naming = State::deserialize_nametable(block, repository);
    auto named = co_await std::move(naming);
    if (!named) co_return Err(std::move(named).error());
    std::optional<drav_base::Bytes> names;
    {
        // The inner scope ends the writer before the names are stored, so the block is not held
        // for writing while the task is suspended. What outlives it is the shared name buffer in
        // `names`.
        node::NodeBlockWriter writer = block->write();
        writer.node_name_repack();
        // Stored as the block holds them: the write shares the buffer instead of a copy.
        if (block->is_nametable_deserialized()) names = writer.share_name_table();
    }
    drav_base::Bytes image;
    if (names) {
        Hash names_hash;
        // An empty name table is not stored: the block then gets a default-constructed hash in
        // place of an address.
        if (!names->empty()) {
            auto writing = store(repository, std::move(*names));
            auto written =
                drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize node block");
            if (!written) co_return Err(std::move(written).error());
            names_hash = written.value();
        }
        // The hash is set and the image copied under one writer, so the image holds the hash of
        // the names just stored. When no name table was shared, the branch below copies the block
        // with the name hash its header already has.
        node::NodeBlockWriter writer = block->write();
        writer.header().name_buffer_hash = names_hash;
        image = stored_image(writer.data());
    } else {
        image = stored_image(block->read().data());
    }
    auto writing = store(repository, std::move(image));
    auto written = drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize node block");
    if (!written) co_return Err(std::move(written).error());
    co_return std::pair{written.value(), b};
}

// A metadata block has no separate name table, so its image is copied under a single read and
// stored once.
rt::Task<BlockWritten> metadata_block_task(MetadataBlockRef block, std::uint64_t b, RepositoryRef repository) {
    drav_base::Bytes image = stored_image(block->read().data());
    auto writing = store(repository, std::move(image));
    auto written =
        drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize file metadata block");
    if (!written) co_return Err(std::move(written).error());
    co_return std::pair{written.value(), b};
}

// The results of a phase's block tasks, entered into the list being built as they finish:
// the error of the last failing task is kept, and a task that did not complete is kept apart;
// the task error wins.
class BlockWrites {
public:
    BlockWrites(std::vector<std::uint8_t> list, const char* incomplete_context)
        : list_(std::move(list)), incomplete_context_(incomplete_context) {}

    // Spawns the task, first waiting for one in flight to finish when the window is full: a
    // block's image copy and its compressed form live only while its task runs, so the memory
    // of finished tasks serves the next ones.
    rt::Task<void> spawn(rt::ObservedTask<BlockWritten> task) {
        while (tasks_.size() >= kInFlight) {
            auto finished = co_await tasks_.join_next();
            take(*finished);
        }
        tasks_.spawn(std::move(task));
    }

    // Waits for every task; the list, or the error to report.
    rt::Task<StateResult<std::vector<std::uint8_t>>> finish() {
        while (auto finished = co_await tasks_.join_next()) take(*finished);
        // By now every task has been joined, so an early failure does not leave others of the
        // phase running. The list is moved out at the end, so `finish` can give a result only
        // once.
        if (task_error_) co_return Err(std::move(*task_error_));
        if (incomplete_) co_return Err(std::move(*incomplete_));
        co_return std::move(list_);
    }

private:
    // Enough blocks in flight to keep every processor compressing.
    static constexpr std::size_t kInFlight = 64;

    void take(rt::JoinHandle<BlockWritten>& finished) {
        // `get` throws for a task that did not complete, while a task that ran and failed returns
        // its error as a value. The two cases fill different fields.
        try {
            BlockWritten result = finished.get();
            if (!result) {
                task_error_ = std::move(result).error();
                return;
            }
            const auto [hash, b] = result.value();
            // The list holds 32 bytes for each block the tree counts, and the entry of block b
            // starts at b * 32. With three blocks the list has 96 bytes: b = 2 ends at 96 and
            // fits, b = 3 would end at 128 and is reported instead of being written past the end.
            if ((b + 1) * 32 > list_.size()) {
                task_error_ = StateErrors::internal("Invalid block index: " + std::to_string(b));
                return;
            }
            std::memcpy(list_.data() + b * 32, hash.bytes.data(), 32);
        } catch (const std::exception& failure) {
            incomplete_ = StateErrors::internal_with_context(std::string(failure.what()), incomplete_context_);
        }
    }

    rt::JoinSet<BlockWritten> tasks_;
    std::vector<std::uint8_t> list_;
    const char* incomplete_context_;
    std::optional<StateErrors> task_error_;
    std::optional<StateErrors> incomplete_;
};

// Starts the new list from the one in memory, so blocks that were not modified keep their hashes.
// The result always has `count` entries: with a cached list of 64 bytes and a count of 3, two
// entries are copied and the third stays zero until its task fills it; a longer cached list is cut
// to 96 bytes.
std::vector<std::uint8_t> list_from_cache(const std::vector<std::uint8_t>* cached, std::uint32_t count) {
    std::vector<std::uint8_t> list(std::size_t{count} * 32, 0);
    if (cached) std::memcpy(list.data(), cached->data(), std::min(cached->size(), list.size()));
    return list;
}

rt::Task<StateResult<void>> refresh_block(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t b) {
    auto loading = state->block(repository, b);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    BlockRef block = std::move(loaded).value();
    // The temporary writer ends with this statement, before the state is told of the block.
    // Entering the block on the modified list is what makes `serialize` store it, so this task
    // must finish before the lists are read.
    block->write().set_modified();
    state->block_modified(block, b);
    co_return StateResult<void>{};
}

}  // namespace

// The writer's access to the state's fields.
struct StateWriter {
    // Fields of `header_` are reached under `header_lock_` and those of `inner_` under
    // `inner_lock_`; the methods here take one lock at a time and hold it only for a short copy or
    // assignment, never across a suspension. This one lets go of the header lock before asking for
    // the revision, and leaves `revision` alone when the state is dirty.
    static bool clean(State& s, Hash& revision) {
        {
            std::shared_lock lock(s.header_lock_);
            if (s.header_.flags & state_flags::Dirty) return false;
        }
        revision = s.revision();
        return true;
    }
    static std::pair<bool, std::uint64_t> refresh_range(State& s) {
        std::shared_lock lock(s.inner_lock_);
        // The larger of the two counts is used, because either may know of blocks the other does
        // not: five blocks in the table and a tree counting eight give eight, and a tree not yet
        // in memory leaves five.
        std::uint64_t n = s.inner_.blocks.size();
        if (s.inner_.tree && s.inner_.tree->block_count > n) n = s.inner_.tree->block_count;
        return {s.inner_.version_one_header, n};
    }
    static auto work_lists(State& s) {
        std::shared_lock lock(s.inner_lock_);
        // The lists are copied, so `serialize` can walk them across suspensions without the lock.
        // A block marked modified after this copy is not part of the write under way.
        return std::pair{s.inner_.modified_blocks, s.inner_.modified_metadata_blocks};
    }
    static std::shared_ptr<const std::vector<std::uint8_t>> node_list(State& s) {
        std::shared_lock lock(s.inner_lock_);
        return s.inner_.node_block_list;
    }
    static std::shared_ptr<const std::vector<std::uint8_t>> metadata_list(State& s) {
        std::shared_lock lock(s.inner_lock_);
        return s.inner_.metadata_block_list;
    }
    static std::optional<std::vector<LinkReference>> links(State& s) {
        std::shared_lock lock(s.inner_lock_);
        return s.inner_.modified_links;
    }
    // A null list means that it did not change and leaves the cached one in place. The tree and
    // the list are replaced under one lock, so a reader never finds a list hash in the tree beside
    // the older list.
    static void store_tree(State& s, const Tree& tree, std::shared_ptr<const std::vector<std::uint8_t>> node_list,
                           std::shared_ptr<const std::vector<std::uint8_t>> metadata_list) {
        std::unique_lock lock(s.inner_lock_);
        s.inner_.tree = tree;
        if (node_list) s.inner_.node_block_list = std::move(node_list);
        if (metadata_list) s.inner_.metadata_block_list = std::move(metadata_list);
    }
    static std::optional<Tree> tree_copy(State& s) {
        std::shared_lock lock(s.inner_lock_);
        return s.inner_.tree;
    }
    static Hash link_list_hash(State& s) {
        std::shared_lock lock(s.header_lock_);
        return s.header_.link_list_hash;
    }
    static void set_link_list_hash(State& s, const Hash& hash) {
        std::unique_lock lock(s.header_lock_);
        s.header_.link_list_hash = hash;
        s.header_.flags |= state_flags::Dirty;
    }
    static void set_tree_hash(State& s, const Hash& hash) {
        std::unique_lock lock(s.header_lock_);
        s.header_.tree_hash = hash;
        s.header_.flags |= state_flags::Dirty;
    }
    // The flags are cut down and the header copied under one lock, so the stored bytes match the
    // state at that moment and do not carry the dirty mark. Clearing it comes before the write,
    // which is why a failed write must set it again.
    static StateData seal_header(State& s) {
        std::unique_lock lock(s.header_lock_);
        s.header_.flags &= state_flags::Stored;
        s.header_.magic = STATE_MAGIC;
        s.header_.version = STATE_VERSION;
        return s.header_;
    }
    static void redirty(State& s) {
        std::unique_lock lock(s.header_lock_);
        s.header_.flags |= state_flags::Dirty;
    }
    static void set_revision(State& s, const Hash& hash) {
        std::unique_lock lock(s.inner_lock_);
        s.inner_.revision = hash;
    }
};

// Works from the bottom up, because each record names the one below by hash: blocks, then their
// lists, then the tree, then the header. A failure returns before the header is stored, so the
// state keeps its old revision even when some blocks have already been written.
StateTask<Hash> State::serialize(RepositoryRef repository) {
    Hash revision_hash;
    if (StateWriter::clean(*this, revision_hash)) co_return revision_hash;

    // A state read from a version-1 header stores every block again.
    const auto [version_one, refresh_count] = StateWriter::refresh_range(*this);
    if (version_one) {
        DRAV_LOG_INFO(kStateTarget, "Updating all state block name hashes");
        rt::JoinSet<StateResult<void>> refreshes;
        std::optional<StateErrors> kept;
        // Of the errors returned by refresh tasks the first is kept, but a task that throws
        // replaces whatever was kept before it.
        auto collect = [&kept](rt::JoinHandle<StateResult<void>>& finished) {
            try {
                StateResult<void> result = finished.get();
                if (!result && !kept) kept = std::move(result).error();
            } catch (const std::exception& failure) {
                kept = StateErrors::internal_with_context(std::string(failure.what()), "Task failure");
            }
        };
        for (std::uint64_t b = 0; b < refresh_count; ++b) {
            while (refreshes.size() >= kRefreshInFlight) {
                auto finished = co_await refreshes.join_next();
                collect(*finished);
            }
            // Each task holds the state through `shared_from_this`, so the state must be owned by
            // a shared pointer when this is called.
            refreshes.spawn(rt::ObservedTask<StateResult<void>>(
                refresh_block(shared_from_this(), repository, static_cast<std::uint32_t>(b))));
        }
        while (auto finished = co_await refreshes.join_next()) collect(*finished);
        if (kept) co_return Err(std::move(*kept));
    }

    // The lists are taken only after the refresh, since its tasks add to them every block they
    // load; taken earlier, they would miss those blocks.
    auto [blocks, metadata_blocks] = StateWriter::work_lists(*this);
    auto reading = tree(repository);
    auto tree_read = co_await std::move(reading);
    if (!tree_read) co_return Err(std::move(tree_read).error());
    Tree tree_copy = tree_read.value();
    // This count sets the length of both block lists, so a modified block whose index is not below
    // it fails the write.
    const std::uint32_t count = tree_copy.block_count;

    if (!blocks.empty()) {
        DRAV_LOG_DEBUG(kStateTarget, "Serializing " + std::to_string(blocks.size()) + " dirty blocks");
        BlockWrites writes(list_from_cache(StateWriter::node_list(*this).get(), count),
                           "Failed to serialize node block task");
        std::vector<BlockRef> pushed;
        for (const auto& [block, b] : blocks) {
            // A pending block becomes the new head of the chain of unused blocks. With head 7 and
            // blocks 3 and 5 pending in that order, block 3 points to 7, block 5 points to 3 and
            // the head ends at 5. This has to happen before the task is spawned, because the task
            // copies the header with its next link. Only the local tree changes here, so after a
            // failure the marks and the old head are still there and a new attempt builds the same
            // chain.
            const bool push_pending = (block->read().header().flags & node::block_flags::UnusedPushPending) != 0;
            if (push_pending) {
                const std::uint32_t old = tree_copy.unused_block_head;
                tree_copy.unused_block_head = static_cast<std::uint32_t>(b);
                block->write().header().next_unused_block = old;
                pushed.push_back(block);
            }
            auto spawning = writes.spawn(rt::ObservedTask<BlockWritten>(node_block_task(block, b, repository)));
            co_await std::move(spawning);
        }
        auto collecting = writes.finish();
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Err(std::move(collected).error());
        // The same buffer serves as the bytes to store and as the state's cached list, so it is
        // const from here on.
        auto shared_list = std::make_shared<const std::vector<std::uint8_t>>(std::move(collected).value());
        auto writing = store(repository, drav_base::Bytes(shared_list, std::span<const std::uint8_t>(*shared_list)));
        auto written =
            drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize node block list");
        if (!written) co_return Err(std::move(written).error());
        tree_copy.node_block_list_hash = written.value();
        // The mark is what makes the tree record be stored further down; without it the new list
        // hash would not reach the header.
        tree_copy.flags |= TREE_MODIFIED;
        StateWriter::store_tree(*this, tree_copy, shared_list, nullptr);
        // The pushes are in the tree now: a later write must not push these blocks again.
        for (const BlockRef& block : pushed) block->write().header().flags &= ~node::block_flags::UnusedPushPending;
    }

    if (!metadata_blocks.empty()) {
        // This phase goes on with the same `tree_copy`, so the node list hash and the unused head
        // set above are kept when the tree is put back into the state.
        BlockWrites writes(list_from_cache(StateWriter::metadata_list(*this).get(), count),
                           "Failed to serialize file metadata block task");
        for (const auto& [block, b] : metadata_blocks) {
            auto spawning = writes.spawn(rt::ObservedTask<BlockWritten>(metadata_block_task(block, b, repository)));
            co_await std::move(spawning);
        }
        auto collecting = writes.finish();
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Err(std::move(collected).error());
        auto shared_list = std::make_shared<const std::vector<std::uint8_t>>(std::move(collected).value());
        auto writing = store(repository, drav_base::Bytes(shared_list, std::span<const std::uint8_t>(*shared_list)));
        auto written = drav_error_set::internal<StateErrors>(co_await std::move(writing),
                                                             "Failed to serialize file metadata block list");
        if (!written) co_return Err(std::move(written).error());
        tree_copy.file_metadata_block_list_hash = written.value();
        tree_copy.flags |= TREE_MODIFIED;
        StateWriter::store_tree(*this, tree_copy, nullptr, shared_list);
    }

    // No value means the links were not changed and the header keeps its hash. An empty list is a
    // different case: all links were removed, and the header must say so.
    if (auto links = StateWriter::links(*this)) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(links->data()),
                                                  links->size() * sizeof(LinkReference));
        const Hash content_hash = drav_storage::hash::hash_slice(bytes);
        // The content is hashed before any write, so a link list equal to the one the header
        // already names is not stored again.
        if (content_hash != StateWriter::link_list_hash(*this)) {
            Hash list_hash;
            if (links->empty()) {
                DRAV_LOG_DEBUG(kStateTarget, "Link list empty, write default hash");
            } else {
                auto writing = store(repository, drav_base::Bytes::copy_of(bytes));
                auto written =
                    drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize link list");
                if (!written) co_return Err(std::move(written).error());
                list_hash = written.value();
            }
            DRAV_LOG_DEBUG(kStateTarget, "Serialized link list to " + list_hash.to_string());
            StateWriter::set_link_list_hash(*this, list_hash);
        }
    }

    // The tree is read back from the state, where the phases above put their results. If the state
    // has none, the zeroed record has no modified mark, so nothing is stored and the header keeps
    // its tree hash.
    const Tree stored_tree = StateWriter::tree_copy(*this).value_or([] {
        Tree zero;
        std::memset(static_cast<void*>(&zero), 0, sizeof zero);
        return zero;
    }());
    if (stored_tree.flags & TREE_MODIFIED) {
        auto writing = store(repository, bytes_of(stored_tree));
        auto written = drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize tree");
        if (!written) co_return Err(std::move(written).error());
        StateWriter::set_tree_hash(*this, written.value());
    }

    // Sealing comes after the link and tree hashes are set, as both setters mark the header dirty
    // again and the copy must contain them.
    const StateData header = StateWriter::seal_header(*this);
    auto writing = store(repository, bytes_of(header), true);
    auto written = drav_error_set::internal<StateErrors>(co_await std::move(writing), "Failed to serialize state");
    if (!written) {
        // The header was not stored: the state is still dirty, so the next write tries again.
        StateWriter::redirty(*this);
        co_return Err(std::move(written).error());
    }
    // The revision changes only once the header is stored, so the identity a state reports is
    // never that of a failed write.
    StateWriter::set_revision(*this, written.value());
    co_return written.value();
}

}  // namespace drav_revision::state
