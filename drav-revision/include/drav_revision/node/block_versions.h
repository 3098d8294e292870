#pragma once
// The two older stored layouts of node blocks, recognised by their length and converted into
// the current image on load; nothing is ever written in them. The oldest (V0) kept short names
// inside the records and long names in the state's deprecated name table; the intermediate
// one (V2) had 88-byte records with a flag word of another bit layout.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_revision/errors/state_errors.h"
#include "drav_revision/nametable/name_table.h"
#include "drav_revision/node/node_block.h"

namespace drav_revision::node {

struct NodeV2 {
    std::uint32_t flags;  // V2 bit layout
    std::uint32_t child;
    std::uint32_t parent;
    std::uint32_t sibling;
    std::uint32_t name_offset;
    std::uint32_t name_length;
    std::uint64_t name_hash;
    std::uint64_t size;
    drav_base::Address address;
};
static_assert(sizeof(NodeV2) == 88);

struct NodeBlockDataV2 {
    std::uint8_t header[128];  // bytes 0..19 and 32..63 as in the current layout
    NodeV2 nodes[NODES_PER_BLOCK];
};
static_assert(sizeof(NodeBlockDataV2) == 45184);

inline constexpr std::size_t V0_INLINE_NAME_MAX = 43;

struct NodeV0 {
    std::uint16_t flags;
    std::uint16_t mode;
    std::uint32_t unread;
    std::uint32_t child;
    std::uint32_t parent;
    std::uint32_t sibling;
    // The inline name; with ExternalNameDeprecated its first 8 bytes are a name-table key.
    std::uint8_t name[V0_INLINE_NAME_MAX];
    std::uint8_t name_length;
    std::uint64_t second_key;
    std::uint64_t size;
    drav_base::Address address;

    std::uint64_t first_key() const;
};
static_assert(sizeof(NodeV0) == 128);

struct NodeBlockHeaderV0 {
    std::uint32_t flags;
    std::uint32_t slot_count;
    std::uint32_t free_count;
    std::uint32_t free_head;
    std::uint32_t next_unused_block;
    std::uint8_t unread[12];
};

inline constexpr std::uint32_t V0_NODES = 511;

struct NodeBlockDataV0 {
    NodeBlockHeaderV0 header;
    NodeV0 nodes[V0_NODES];
};
static_assert(sizeof(NodeBlockDataV0) == 65440);

// The current flag bits of a V2 flag word, and whether it marks the file executable.
std::uint16_t convert_flags_v2(std::uint32_t v2_flags);

// `NodeBlock::convert_block_v2`: the current image of a V2 image; its names stay in the store
// under the copied name buffer hash.
void convert_block_v2(const NodeBlockDataV2& v2, NodeBlockData& out);

// What the V0 conversion needs before it can run.
enum class V0NameNeed {
    inline_only,  // every name is inline and readable
    name_table,   // some name lives in the deprecated name table
};

// Checks the records in order: fails at the first unreadable inline name ("Invalid UTF-8
// string", or "Invalid inline name length" for a length above 43) unless a record with an
// external name comes first, in which case the table is needed before anything else.
drav_base::Result<V0NameNeed, errors::StateErrors> v0_name_need(const NodeBlockDataV0& v0);

// `NodeBlock::convert_block_v0`: the current image and the name buffer of a V0 image. The
// table is read for external names only and may be null when there are none.
drav_base::Result<std::vector<std::uint8_t>, errors::StateErrors> convert_block_v0(const NodeBlockDataV0& v0,
                                                                                  NodeBlockData& out,
                                                                                  const nametable::NameTable* table);

}  // namespace drav_revision::node
