#pragma once
// Node blocks: the unit in which a state's nodes are loaded, locked, cached and stored. The
// image is a 128-byte header and 512 node records, read and written as one 49,280-byte
// object; the block's names live beside it in a name buffer of concatenated UTF-8 names,
// stored as a blob of its own and loaded only when a name is needed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/typed_bytes.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/node/node.h"

namespace drav_revision::node {

// The error set of name operations.
using NodeNameError = drav_error_set::ErrorSet<drav_base::error::InvalidArguments, drav_base::error::Oversized>;

// The limit of one block's whole name buffer.
inline constexpr std::uint32_t NODE_NAME_MAX_SIZE = 4u * 1024 * 1024;

// Block flags.
namespace block_flags {
inline constexpr std::uint32_t Modified = 0x1;          // changed since loaded; memory only
inline constexpr std::uint32_t UnusedPushPending = 0x2;  // full block got a free slot; memory only
inline constexpr std::uint32_t NamesAppended = 0x4;     // the name buffer may hold dead bytes
inline constexpr std::uint32_t SlotsDiscarded = 0x8;    // a slot was released since loading
inline constexpr std::uint32_t ConvertedV0 = 0x10000;   // converted from the oldest version
// What loading keeps, and what a stored image keeps.
inline constexpr std::uint32_t KeptOnLoad = 0x10006;
inline constexpr std::uint32_t KeptInImage = 0xC;
}  // namespace block_flags

struct NodeBlockHeader {
    std::uint32_t flags = 0;
    std::uint32_t slot_count = 0;  // high-water mark of slots handed out
    std::uint32_t free_count = 0;
    std::uint32_t free_head = 0;  // meaningful only when free_count > 0
    std::uint32_t next_unused_block = INVALID;
    std::uint32_t version = 1;  // 0 and 1 are read; 1 is written
    std::uint8_t reserved0[8] = {};
    drav_base::Hash name_buffer_hash;  // all zero for an empty buffer
    std::uint8_t reserved1[64] = {};
};
static_assert(sizeof(NodeBlockHeader) == 128);

// Whether a header read from the store keeps its slot counts inside the block: a stored block
// is outside data, and the writer indexes its records by these counts.
bool header_in_bounds(const NodeBlockHeader& header);

// The current stored image of a block.
struct NodeBlockData {
    NodeBlockHeader header;
    Node nodes[NODES_PER_BLOCK];
};
static_assert(sizeof(NodeBlockData) == 49280);
static_assert(offsetof(NodeBlockData, nodes) == 128);

// A block's names: either the bytes as they were read (shared with the read, not copied) or
// a buffer of its own once a name is stored into it.
class NameBuffer {
public:
    NameBuffer() = default;
    explicit NameBuffer(drav_base::Bytes stored) : stored_(std::move(stored)) {}
    explicit NameBuffer(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), is_owned_(true) {}

    std::span<const std::uint8_t> bytes() const { return is_owned_ ? std::span<const std::uint8_t>(owned_) : stored_.span(); }
    std::size_t size() const { return is_owned_ ? owned_.size() : stored_.size(); }
    bool empty() const { return size() == 0; }
    // Writable bytes; copies a shared buffer first.
    std::vector<std::uint8_t>& owned();
    // An immutable copy for storing; shares the read bytes when nothing was stored since.
    drav_base::Bytes shared_copy() const;
    // The buffer made immutable and shared, for storing without a copy: an owned buffer is
    // handed over as it is, and the next name stored copies it back.
    drav_base::Bytes share();

private:
    drav_base::Bytes stored_;
    std::vector<std::uint8_t> owned_;
    bool is_owned_ = false;
};

class NodeBlock;

// Shared access to a block for the length of the guard.
class NodeBlockReader {
public:
    explicit NodeBlockReader(const NodeBlock& block);
    const NodeBlockData& data() const { return *data_; }
    const NodeBlockHeader& header() const { return data_->header; }
    const Node& node(std::uint32_t slot) const;
    std::span<const std::uint8_t> names() const { return names_->bytes(); }
    // An immutable, shareable copy of the name buffer (what the writer stores).
    drav_base::Bytes clone_name_table() const { return names_->shared_copy(); }

private:
    std::shared_lock<std::shared_mutex> lock_;
    const NodeBlockData* data_;
    const NameBuffer* names_;
};

// Exclusive access to a block for the length of the guard.
class NodeBlockWriter {
public:
    explicit NodeBlockWriter(NodeBlock& block);
    NodeBlockData& data() { return *data_; }
    NodeBlockHeader& header() { return data_->header; }
    Node& node(std::uint32_t slot);
    std::span<const std::uint8_t> names() const { return names_->bytes(); }

    // Stores a name; reuses the old span when the name fits and the span is not the last in
    // the buffer, else appends. Returns (offset, length).
    drav_base::Result<std::pair<std::uint32_t, std::uint32_t>, NodeNameError> node_name_store(
        std::string_view name, std::uint32_t old_offset, std::uint32_t old_length);
    // Drops dead bytes once names were appended and no slot was released since loading.
    void node_name_repack();
    // The name buffer as shared immutable bytes, without copying it (what the writer stores).
    drav_base::Bytes share_name_table() { return names_->share(); }
    // Releases a slot onto the block's free list; an emptied block is reset.
    void discard_node(std::uint32_t block_index, std::uint32_t slot);

    // Sets the modified flag; whether it was already set.
    bool set_modified() {
        const bool was = (data_->header.flags & block_flags::Modified) != 0;
        data_->header.flags |= block_flags::Modified;
        return was;
    }

private:
    friend class NodeBlock;
    std::unique_lock<std::shared_mutex> lock_;
    NodeBlockData* data_;
    NameBuffer* names_;
    NodeBlock* block_;
};

class NodeNameLock;

// A block in memory: its image and names under one read-write lock. States hand blocks out
// as shared references; every holder sees the same lock, image and names.
class NodeBlock : public std::enable_shared_from_this<NodeBlock> {
public:
    // A block read from the store, its names still there.
    static std::shared_ptr<NodeBlock> make_stored();
    // A fresh block: zeroed, no next unused block, version 1, names present.
    static std::shared_ptr<NodeBlock> new_zeroed();
    // An image with its complete name buffer.
    static std::shared_ptr<NodeBlock> new_with_name(const NodeBlockData& data, std::vector<std::uint8_t> names);

    NodeBlockReader read() const { return NodeBlockReader(*this); }
    NodeBlockWriter write() { return NodeBlockWriter(*this); }

    // A copy of the record in `slot` (below 512).
    Node node(std::uint32_t slot) const;
    // The name of `slot`, borrowed with the block's shared lock held.
    drav_base::Result<NodeNameLock, NodeNameError> node_name_ref(std::uint32_t slot) const;
    drav_base::Result<std::string, NodeNameError> node_name_clone(std::uint32_t slot) const;
    // The record in `slot` when its stored name is `name`, read under one lock: a walk pairs
    // thousands of entries with their nodes by name. `name` must be a valid node name (valid
    // UTF-8, neither empty nor "..", without a slash, a backslash or a leading zero byte):
    // then a stored name equal to it is valid too, and is not checked again.
    std::optional<Node> node_named(std::uint32_t slot, std::string_view name) const;
    void node_name_repack() { write().node_name_repack(); }
    // Asks for the memory `node_named(slot, ...)` will read, without waiting for it: the record,
    // or with `name` its stored name (which reads the record, asked for a while before). A walk
    // that knows the entries it pairs next overlaps their reads this way.
    void prefetch(std::uint32_t slot, bool name) const;

    bool is_nametable_deserialized() const { return nametable_deserialized_.load(std::memory_order_acquire); }
    // Installs names read from the store unless another task did first.
    void install_names(drav_base::Bytes names);

    // The image, for a loader that fills it before the block is published.
    NodeBlockData& unpublished_data() { return image(); }

private:
    friend class NodeBlockReader;
    friend class NodeBlockWriter;
    struct Private {};

public:
    explicit NodeBlock(Private) {}

private:
    // The image lives in storage that is not initialised when the block is made: every maker
    // fills it whole (a copy of what was read, a conversion, or zeros), so a loaded block
    // costs one pass over its memory.
    NodeBlockData& image() { return *std::launder(reinterpret_cast<NodeBlockData*>(storage_)); }
    const NodeBlockData& image() const { return *std::launder(reinterpret_cast<const NodeBlockData*>(storage_)); }

    mutable std::shared_mutex lock_;
    alignas(NodeBlockData) unsigned char storage_[sizeof(NodeBlockData)];
    NameBuffer names_;
    std::atomic<bool> nametable_deserialized_{false};
};

// A node's name borrowed from its block: keeps the block alive and shared-locked while it
// lives, so writers of that block wait until it is released.
class NodeNameLock {
public:
    NodeNameLock(std::shared_ptr<const NodeBlock> block, std::shared_lock<std::shared_mutex> lock, std::string_view name)
        : block_(std::move(block)), lock_(std::move(lock)), name_(name) {}
    std::string_view str() const { return name_; }
    operator std::string_view() const { return name_; }
    void release() {
        if (lock_.owns_lock()) lock_.unlock();
        block_.reset();
        name_ = {};
    }

private:
    std::shared_ptr<const NodeBlock> block_;
    std::shared_lock<std::shared_mutex> lock_;
    std::string_view name_;
};

// The rules every name read from a stored state passes: empty (the root) and "." are valid;
// "..", a first byte 0, or any '/' or '\' are not.
drav_base::Result<void, NodeNameError> validate_node_name(std::string_view name);

}  // namespace drav_revision::node
