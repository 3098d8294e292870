// Loading node blocks on demand: from the blocks still alive in memory, else through the
// node-block list from the store (converting older layouts), else fresh for indices that
// were never stored; published so that concurrent callers share one block.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>
#include <thread>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/node/block_versions.h"
#include "drav_revision/state/state.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr std::string_view kNodeTarget = "drav_revision::node";

StateErrors invalid_block_index(std::uint64_t b, std::source_location where = std::source_location::current()) {
    return StateErrors::internal("Invalid block index: " + std::to_string(b), where);
}

// Fetches a file-metadata block into the local store; the data is dropped, and nothing is
// reported.
rt::Task<void> prefetch_metadata_block(RepositoryRef repository, drav_base::Address address) {
    auto reading = immutable::read(std::nullopt, io::cached_read_options(*repository), repository, address);
    (void)co_await std::move(reading);
}

// Loads of blocks are serialised per stripe of (state, block) pairs. The table lives for the
// whole process: states are loaded from tasks that can outlive any owner of it.
rt::Semaphore& block_load_stripe(const State* state, std::uint32_t block_index) {
    constexpr std::size_t kStripes = 256;
    static rt::Semaphore* const stripes = [] {
        auto* table = static_cast<rt::Semaphore*>(::operator new(sizeof(rt::Semaphore) * kStripes));
        for (std::size_t i = 0; i < kStripes; ++i) new (&table[i]) rt::Semaphore(1);
        return table;
    }();
    const std::uint64_t key = (reinterpret_cast<std::uintptr_t>(state) >> 6) * 0x9E3779B97F4A7C15ull + block_index;
    return stripes[key % kStripes];
}

// Reads of node blocks from the local store in flight at once, across the process. A full load
// or a scan asks for every block of a state at once; each read holds the stored bytes and a
// decoded copy until the copy lands in the block's image, and with no bound those copies pile
// up past the size of the loaded state itself. A few reads per processor keep every processor
// busy. Fetches from the remote are not bounded here: they wait on the network, not on a
// processor.
rt::Semaphore& block_read_limit() {
    static rt::Semaphore* const limit = [] {
        const std::size_t processors = std::max<std::size_t>(1, std::thread::hardware_concurrency());
        return new rt::Semaphore(std::clamp<std::size_t>(2 * processors, 4, 64));
    }();
    return *limit;
}

// Name buffers read lately, by hash. The names of a node block seldom change from one revision
// to the next, so a walk over many revisions would read, decompress and check the same buffer
// again for each; a buffer checked once under its hash is the same bytes under it for good.
// Small buffers only, copied out of whatever they were read into.
class RecentNames {
public:
    std::optional<drav_base::Bytes> find(const Hash& hash) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(hash);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void add(const Hash& hash, const drav_base::Bytes& bytes) {
        if (bytes.size() > kMaxBytes) return;
        drav_base::Bytes copy = drav_base::Bytes::copy_of(bytes.span());
        std::lock_guard lock(mutex_);
        if (!entries_.emplace(hash, std::move(copy)).second) return;
        order_.push_back(hash);
        if (order_.size() > kEntries) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    // The blocks of a state of some 100,000 nodes: a status asked again and again in one
    // process finds the names of every block of its states here.
    static constexpr std::size_t kEntries = 256;
    static constexpr std::size_t kMaxBytes = 16384;
    std::mutex mutex_;
    std::unordered_map<Hash, drav_base::Bytes> entries_;
    std::deque<Hash> order_;
};

// Never destroyed: blocks load from tasks that can outlive static destruction.
RecentNames& recent_names() {
    static auto* const names = new RecentNames();
    return *names;
}

// The names of `block` made present at once, on the caller's thread, from the buffers read
// lately or the local store; false when the store does not hold the buffer whole or it does not
// check (the ordinary read then tells why).
bool install_names_now(NodeBlock& block, const StateRepository& repository) {
    if (block.is_nametable_deserialized()) return true;
    const Hash hash = block.read().header().name_buffer_hash;
    if (hash.is_zero()) {
        block.install_names(drav_base::Bytes());
        return true;
    }
    if (auto recent = recent_names().find(hash)) {
        block.install_names(std::move(*recent));
        return true;
    }
    immutable::ReadOptions options = io::cached_read_options(repository);
    options.max_size = node::NODE_NAME_MAX_SIZE;
    std::vector<std::uint8_t> buffer;
    const bool placed = immutable::place_local_now(options, repository, drav_base::Address::zero_context_hash(hash),
                                                   [&buffer](std::uint64_t size) -> std::span<std::uint8_t> {
                                                       buffer.resize(static_cast<std::size_t>(size));
                                                       return {buffer.data(), buffer.size()};
                                                   });
    if (!placed) return false;
    drav_base::Bytes names = drav_base::Bytes::from_vector(std::move(buffer));
    recent_names().add(hash, names);
    block.install_names(std::move(names));
    return true;
}

}  // namespace

BlockRef State::live_block(std::uint32_t block_index) const {
    std::shared_lock lock(inner_lock_);
    if (block_index < inner_.blocks.size()) return inner_.blocks[block_index].lock();
    return nullptr;
}

StateTask<BlockRef> State::block(RepositoryRef repository, std::uint32_t block_index) {
    if (BlockRef live = live_block(block_index)) co_return live;
    // One load of a block at a time: a scan asks for the same block from many tasks at once,
    // and each would otherwise read, decompress and verify it again.
    auto acquiring = block_load_stripe(this, block_index).acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return Err(StateErrors::internal("Failed to deserialize node block"));
    if (BlockRef live = live_block(block_index)) co_return live;
    auto loading = block_deserialize(std::move(repository), block_index);
    co_return co_await std::move(loading);
}

StateTask<BlockRef> State::block_with_nametable(RepositoryRef repository, std::uint32_t block_index) {
    auto loading = block(repository, block_index);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    BlockRef block = std::move(loaded).value();
    auto naming = deserialize_nametable(block, std::move(repository));
    auto named = co_await std::move(naming);
    if (!named) co_return Err(std::move(named).error());
    co_return block;
}

Hash State::block_list_entry_now(const StateRepository& repository,
                                 std::shared_ptr<const std::vector<std::uint8_t>> Inner::*kept, const Hash& list_hash,
                                 std::uint32_t block_count, std::size_t b) {
    std::shared_ptr<const std::vector<std::uint8_t>> list;
    {
        std::shared_lock lock(inner_lock_);
        list = inner_.*kept;
    }
    if (io::list_entries(list.get()) <= b) {
        if (list_hash.is_zero()) return Hash();
        list = io::read_list_now(repository, list_hash, block_count);
        if (!list) return Hash();
        std::unique_lock lock(inner_lock_);
        inner_.*kept = list;
    }
    if (io::list_entries(list.get()) <= b) return Hash();
    return io::list_entry(*list, b);
}

Hash State::stored_block_hash_now(const StateRepository& repository, std::uint32_t b) {
    const std::optional<Tree> tree = tree_now(repository);
    if (!tree || b >= tree->block_count) return Hash();
    return block_list_entry_now(repository, &Inner::node_block_list, tree->node_block_list_hash, tree->block_count, b);
}

BlockRef State::block_with_nametable_now(const StateRepository& repository, std::uint32_t b) {
    BlockRef block = live_block(b);
    if (!block) {
        const std::optional<Tree> tree = tree_now(repository);
        if (!tree || b >= tree->block_count) return nullptr;
        const Hash entry =
            block_list_entry_now(repository, &Inner::node_block_list, tree->node_block_list_hash, tree->block_count, b);
        if (entry.is_zero()) return nullptr;
        // Only the current layout, decoded and checked straight into the block's image. Read on
        // the caller's thread, one block at a time, so the bound on local reads in flight (which
        // keeps suspended reads from piling up copies) has nothing to bound here.
        immutable::ReadOptions options = io::cached_read_options(repository);
        options.priority = true;
        options.max_size = sizeof(node::NodeBlockDataV0);
        BlockRef read = NodeBlock::make_stored();
        node::NodeBlockData& data = read->unpublished_data();
        const bool placed = immutable::place_local_now(
            options, repository, drav_base::Address::zero_context_hash(entry),
            [&data](std::uint64_t size) -> std::span<std::uint8_t> {
                if (size != sizeof(node::NodeBlockData)) return {};
                return {reinterpret_cast<std::uint8_t*>(&data), sizeof data};
            });
        // A block that does not check is left to the awaited read, which reports it.
        if (!placed || data.header.version > 1 || !node::header_in_bounds(data.header)) return nullptr;
        data.header.flags &= node::block_flags::KeptOnLoad;
        block = publish_block(std::move(read), b, true);
    }
    if (!install_names_now(*block, repository)) return nullptr;
    return block;
}

rt::Task<BlockRef> State::try_block_deserialize(RepositoryRef repository, std::uint32_t block_index) {
    auto reading = tree(repository);
    auto tree = co_await std::move(reading);
    if (!tree || block_index >= tree.value().block_count) co_return nullptr;
    auto loading = block_deserialize(std::move(repository), block_index);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return nullptr;
    co_return std::move(loaded).value();
}

StateTask<BlockRef> State::block_deserialize(RepositoryRef repository, std::uint32_t b) {
    auto reading = tree(repository);
    auto tree_read = co_await std::move(reading);
    if (!tree_read) co_return Err(std::move(tree_read).error());
    const Tree tree = tree_read.value();
    if (b >= tree.block_count) co_return Err(invalid_block_index(b));

    std::shared_ptr<const std::vector<std::uint8_t>> list;
    {
        std::shared_lock lock(inner_lock_);
        list = inner_.node_block_list;
    }
    // Held until the list is cached, or on the fresh-block path until the block is published.
    std::optional<rt::Semaphore::Permit> permit;
    bool fresh_without_list = false;
    if (io::list_entries(list.get()) <= b) {
        auto acquiring = node_block_list_semaphore_.acquire();
        permit = co_await std::move(acquiring);
        if (!permit) co_return Err(StateErrors::internal("Failed to deserialize node block"));
        {
            std::shared_lock lock(inner_lock_);
            list = inner_.node_block_list;
        }
        if (io::list_entries(list.get()) > b) {
            permit.reset();
        } else if (tree.node_block_list_hash.is_zero()) {
            fresh_without_list = true;
        } else {
            auto list_reading = io::read_list(repository, tree.node_block_list_hash, tree.block_count);
            auto read = drav_error_set::forward<StateErrors>(co_await std::move(list_reading),
                                                             "Failed to deserialize node block list");
            if (!read) co_return Err(std::move(read).error());
            list = std::move(read).value();
            {
                std::unique_lock lock(inner_lock_);
                inner_.node_block_list = list;
            }
            permit.reset();
            if (io::list_entries(list.get()) <= b) co_return Err(invalid_block_index(b));
        }
    }

    BlockRef block;
    bool from_store = false;
    std::optional<rt::JoinHandle<void>> prefetch;
    const Hash entry = fresh_without_list ? Hash() : io::list_entry(*list, b);
    if (fresh_without_list || entry.is_zero()) {
        block = NodeBlock::new_zeroed();
        // Only a state that never stored a block list has its root in a fresh block 0.
        if (fresh_without_list && b == 0) block->write().header().slot_count = 1;
    } else {
        auto prefetching = start_metadata_prefetch(repository, b);
        prefetch = co_await std::move(prefetching);
        auto block_reading = read_block(repository, entry);
        auto read = co_await std::move(block_reading);
        if (!read) co_return Err(std::move(read).error());
        block = std::move(read).value();
        from_store = true;
    }
    BlockRef published = publish_block(std::move(block), b, from_store);
    permit.reset();
    if (prefetch) {
        try {
            co_await *prefetch;
        } catch (...) {
            // The prefetch only warms the local store; its end does not matter.
        }
    }
    co_return published;
}

BlockRef State::publish_block(BlockRef block, std::uint32_t b, bool from_store) {
    std::unique_lock lock(inner_lock_);
    if (inner_.blocks.size() < std::size_t{b} + 1) {
        const std::size_t count = inner_.tree ? inner_.tree->block_count : 0;
        inner_.blocks.resize(std::max<std::size_t>(count, std::size_t{b} + 1));
    }
    if (BlockRef live = inner_.blocks[b].lock()) return live;
    // A state read from a version-1 header stores every block it loads again.
    if (from_store && inner_.version_one_header) inner_.modified_blocks.emplace_back(block, b);
    inner_.blocks[b] = block;
    if (inner_.recent_blocks.size() < RECENT_BLOCK_RING) {
        inner_.recent_blocks.push_back(block);
    } else {
        const std::uint64_t turn = ring_counter_.fetch_add(1, std::memory_order_relaxed);
        inner_.recent_blocks[turn % RECENT_BLOCK_RING] = block;
    }
    return block;
}

StateTask<BlockRef> State::read_block(RepositoryRef repository, Hash hash) {
    // The object is read whole and its layout told by its length: the current image, the
    // oldest (V0) or the intermediate one (V2).
    immutable::ReadOptions options = io::cached_read_options(*repository);
    options.priority = true;
    options.max_size = sizeof(node::NodeBlockDataV0);
    BlockRef block = NodeBlock::make_stored();
    node::NodeBlockData& data = block->unpublished_data();
    // The current layout is decoded and checked straight into the block's image, from the local
    // store under the bound on local reads; anything else (an older layout, a block the local
    // store lacks or cannot give back whole) is read as bytes outside the bound, and an older
    // layout converted.
    const auto address = drav_base::Address::zero_context_hash(hash);
    const drav_storage::read::Placement place = [&data](std::uint64_t size) -> std::span<std::uint8_t> {
        if (size != sizeof(node::NodeBlockData)) return {};
        return {reinterpret_cast<std::uint8_t*>(&data), sizeof data};
    };
    bool placed = false;
    {
        auto acquiring = block_read_limit().acquire();
        auto permit = co_await std::move(acquiring);
        if (!permit) co_return Err(StateErrors::internal("Failed to deserialize node block"));
        auto placing = immutable::place_local(options, *repository, address, place);
        placed = co_await std::move(placing);
    }
    std::optional<drav_base::Bytes> stored;
    if (!placed) {
        auto reading = immutable::read(std::nullopt, options, repository, address);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Deserialize node block failed"));
        stored = std::move(read).value();
    }
    const drav_base::Bytes bytes = stored ? *stored : drav_base::Bytes();
    if (!stored || bytes.size() == sizeof(node::NodeBlockData)) {
        if (stored) std::memcpy(static_cast<void*>(&data), bytes.data(), sizeof data);
        if (data.header.version > 1)
            co_return Err(StateErrors::internal(
                "New revision state node block format encountered, please update your zorq client: version " +
                std::to_string(data.header.version)));
    } else if (bytes.size() == sizeof(node::NodeBlockDataV0)) {
        auto v0 = std::make_unique<node::NodeBlockDataV0>();
        std::memcpy(static_cast<void*>(v0.get()), bytes.data(), sizeof *v0);
        auto need = node::v0_name_need(*v0);
        if (!need) co_return Err(std::move(need).error());
        std::shared_ptr<nametable::NameTable> table;
        if (need.value() == node::V0NameNeed::name_table) {
            auto table_loading = nametable(repository);
            auto loaded = co_await std::move(table_loading);
            if (!loaded) co_return Err(std::move(loaded).error());
            table = std::move(loaded).value();
        }
        auto names = node::convert_block_v0(*v0, data, table.get());
        if (!names) co_return Err(std::move(names).error());
        block->install_names(drav_base::Bytes::from_vector(std::move(names).value()));
    } else if (bytes.size() == sizeof(node::NodeBlockDataV2)) {
        DRAV_LOG_DEBUG(kNodeTarget, "Converting v2 block data format when deserializing block");
        auto v2 = std::make_unique<node::NodeBlockDataV2>();
        std::memcpy(static_cast<void*>(v2.get()), bytes.data(), sizeof *v2);
        node::convert_block_v2(*v2, data);
    } else {
        co_return Err(StateErrors::internal_with_context(
            std::string("unexpected size: slice " + std::to_string(sizeof(node::NodeBlockDataV2)) + " vs content " +
                        std::to_string(bytes.size())),
            "Deserialize node block failed"));
    }
    if (!node::header_in_bounds(data.header)) {
        co_return Err(StateErrors::internal("Deserialize node block failed: corrupt node block: slot count " +
                                            std::to_string(data.header.slot_count) + ", free count " +
                                            std::to_string(data.header.free_count) + ", free head " +
                                            std::to_string(data.header.free_head)));
    }
    data.header.flags &= node::block_flags::KeptOnLoad;
    co_return block;
}

rt::Task<std::optional<rt::JoinHandle<void>>> State::start_metadata_prefetch(RepositoryRef repository,
                                                                            std::uint32_t b) {
    Tree tree;
    std::shared_ptr<const std::vector<std::uint8_t>> list;
    {
        std::shared_lock lock(inner_lock_);
        if (!inner_.tree) co_return std::nullopt;
        if (b < inner_.metadata_blocks.size() && !inner_.metadata_blocks[b].expired()) co_return std::nullopt;
        tree = *inner_.tree;
        list = inner_.metadata_block_list;
    }
    if (io::list_entries(list.get()) <= b) {
        if (tree.file_metadata_block_list_hash.is_zero()) co_return std::nullopt;
        auto reading = io::read_list(repository, tree.file_metadata_block_list_hash, tree.block_count);
        auto read = co_await std::move(reading);
        if (!read) co_return std::nullopt;
        list = std::move(read).value();
        std::unique_lock lock(inner_lock_);
        inner_.metadata_block_list = list;
    }
    if (io::list_entries(list.get()) <= b) co_return std::nullopt;
    const Hash entry = io::list_entry(*list, b);
    if (entry.is_zero()) co_return std::nullopt;
    // A block already in the local store needs no fetch; telling that is one index lookup,
    // far cheaper than a task started and joined on another thread.
    const auto address = drav_base::Address::zero_context_hash(entry);
    if (immutable::is_stored_local(*repository, address)) co_return std::nullopt;
    co_return rt::spawn(rt::ObservedTask<void>(prefetch_metadata_block(std::move(repository), address)));
}

StateTask<void> State::deserialize_nametable(const BlockRef& block_ref, RepositoryRef repository) {
    BlockRef block = block_ref;
    if (block->is_nametable_deserialized()) co_return StateResult<void>{};
    const Hash hash = block->read().header().name_buffer_hash;
    if (hash.is_zero()) {
        // A block stored with an empty name buffer records it as the all-zero hash.
        block->install_names(drav_base::Bytes());
        co_return StateResult<void>{};
    }
    if (auto recent = recent_names().find(hash)) {
        block->install_names(std::move(*recent));
        co_return StateResult<void>{};
    }
    immutable::ReadOptions options = io::cached_read_options(*repository);
    options.max_size = node::NODE_NAME_MAX_SIZE;
    auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read)
        co_return Err(StateErrors::internal_with_context(std::move(read).error(),
                                                         "Deserialize deprecated name table failed"));
    recent_names().add(hash, read.value());
    block->install_names(std::move(read).value());
    co_return StateResult<void>{};
}

StateTask<std::shared_ptr<nametable::NameTable>> State::nametable(RepositoryRef repository) {
    {
        std::shared_lock lock(inner_lock_);
        if (inner_.name_table) co_return inner_.name_table;
    }
    auto acquiring = name_table_semaphore_.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return Err(StateErrors::internal("Failed to deserialize name table"));
    auto reading = tree(repository);
    auto tree_read = co_await std::move(reading);
    if (!tree_read) co_return Err(std::move(tree_read).error());
    auto loading = nametable::NameTable::deserialize(repository, tree_read.value().name_table_hash);
    auto loaded = co_await std::move(loading);
    if (!loaded)
        co_return Err(StateErrors::internal_with_context(std::move(loaded).error(), "Failed to deserialize name table"));
    std::unique_lock lock(inner_lock_);
    if (!inner_.name_table) inner_.name_table = std::move(loaded).value();
    co_return inner_.name_table;
}

}  // namespace drav_revision::state
