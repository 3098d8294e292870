#pragma once
// File metadata of a state: one 128-byte entry per node index, in blocks of 512 that run
// parallel to the node blocks (entry i is slot i & 511 of block i >> 9). An entry names the
// file's metadata blob and the history links that commit and merge maintain.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "drav_base/types/hash.h"

namespace drav_revision::state {

struct NodeFileMetadata {
    drav_base::Hash metadata;  // all zero: no metadata
    drav_base::Partition repository;
    drav_base::Hash revision[2];  // the state where the file last changed; the merged-in change
    std::uint32_t node[2];
    std::uint16_t action[2];  // DeltaAction
    std::uint16_t flags[2];   // DeltaRecord bits

    // "NodeFileMetadata { metadata: …, repository: …, revision: [..], node: [..], … }".
    std::string to_string() const;
};
static_assert(sizeof(NodeFileMetadata) == 128);
static_assert(offsetof(NodeFileMetadata, node) == 112 && offsetof(NodeFileMetadata, flags) == 124);

inline constexpr std::uint32_t FILE_METADATA_PER_BLOCK = 512;
// Block flag bits that survive storing and loading; bit 0 is the in-memory modified mark.
inline constexpr std::uint32_t FILE_METADATA_KEPT_FLAGS = 0x1000E;

struct NodeFileMetadataBlockData {
    std::uint32_t flags = 0;
    std::uint32_t reserved0 = 0;
    std::uint8_t reserved1[24] = {};
    NodeFileMetadata entries[FILE_METADATA_PER_BLOCK] = {};
};
static_assert(sizeof(NodeFileMetadataBlockData) == 65568);

// The older form: the same header, but only 511 entries.
struct NodeFileMetadataBlockDataV0 {
    std::uint32_t flags;
    std::uint32_t reserved0;
    std::uint8_t dropped[24];
    NodeFileMetadata entries[FILE_METADATA_PER_BLOCK - 1];

    // Bytes 0..7 and entries 0..510 kept; header bytes 8..31 and entry 511 zero.
    std::unique_ptr<NodeFileMetadataBlockData> into_current() const;
};
static_assert(sizeof(NodeFileMetadataBlockDataV0) == 65440);

// A file-metadata block in memory under its own read-write lock; states hold it weakly.
class NodeFileMetadataBlock {
public:
    NodeFileMetadataBlock() : data_() {}
    explicit NodeFileMetadataBlock(const NodeFileMetadataBlockData& data) : data_(data) {}
    // A block whose image is left as the allocator gave it, for a loader that writes all of it
    // before the block is shared: clearing 64 KiB that is overwritten at once costs as much as
    // the copy.
    struct Unfilled {};
    explicit NodeFileMetadataBlock(Unfilled) {}

    // A copy of the entry in `slot` (below 512).
    NodeFileMetadata node(std::size_t slot) const;

    class Reader {
    public:
        explicit Reader(const NodeFileMetadataBlock& b) : lock_(b.lock_), data_(&b.data_) {}
        const NodeFileMetadataBlockData& data() const { return *data_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        const NodeFileMetadataBlockData* data_;
    };
    class Writer {
    public:
        explicit Writer(NodeFileMetadataBlock& b) : lock_(b.lock_), data_(&b.data_) {}
        NodeFileMetadataBlockData& data() { return *data_; }
        // Sets the modified mark; whether it was set already.
        bool set_modified() {
            const bool was = (data_->flags & 0x1u) != 0;
            data_->flags |= 0x1u;
            return was;
        }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        NodeFileMetadataBlockData* data_;
    };
    Reader read() const { return Reader(*this); }
    Writer write() { return Writer(*this); }

private:
    mutable std::shared_mutex lock_;
    // In a union so that the Unfilled constructor can leave it uninitialised.
    union {
        NodeFileMetadataBlockData data_;
    };
};

}  // namespace drav_revision::state
