/*
 * Converts node blocks of two older layouts into the current one. V2 blocks keep their names in a
 * separate stored buffer, so only its hash and the offsets into it are carried over. V0 records
 * hold a name inline or a key into a deprecated name table, so their conversion builds a new name
 * buffer and returns it. A caller can first ask whether a V0 block needs that table, then convert
 * with or without it.
 */
#include "drav_revision/node/block_versions.h"

#include <cstring>
#include <string_view>

#include "drav_revision/util/encoding/display_text.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_revision::node {

namespace {

using drav_base::Err;
using errors::StateErrors;

// Whether the record's inline name can be taken, and the failure when not.
drav_base::Result<std::string_view, StateErrors> inline_name(const NodeV0& record) {
    // The stored length is checked before the span is built, so a damaged record cannot make the
    // UTF-8 check read past the inline name.
    if (record.name_length > V0_INLINE_NAME_MAX) return Err(StateErrors::internal("Invalid inline name length"));
    const std::span<const std::uint8_t> bytes(record.name, record.name_length);
    if (!util::encoding::is_valid_utf8(bytes)) return Err(StateErrors::internal("Invalid UTF-8 string"));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_external(const NodeV0& record) { return (record.flags & NodeFlags::ExternalNameDeprecated.bits()) != 0; }

}  // namespace

// In a record with an external name, the first eight bytes of the name field are a table key, not
// text. They are copied out, since the field need not be aligned for a 64-bit read.
std::uint64_t NodeV0::first_key() const {
    std::uint64_t key;
    std::memcpy(&key, name, sizeof key);
    return key;
}

// Bits 16 to 26 move down to 4 to 14, and bits not listed here are dropped. For example 0x18101
// becomes 0x8019: File stays 0x1, 0x100 turns into 0x8000, 0x8000 into 0x8, and 0x10000 into 0x10.
std::uint16_t convert_flags_v2(std::uint32_t v2) {
    std::uint32_t flags = v2 & 0x3u;           // File, Link
    if (v2 & 0x100u) flags |= 0x8000u;         // Discarded
    if (v2 & 0x8000u) flags |= 0x8u;           // Dirty
    flags |= (v2 >> 12) & 0x7FF0u;             // Staged, actions and merge bits
    return static_cast<std::uint16_t>(flags);
}

void convert_block_v2(const NodeBlockDataV2& v2, NodeBlockData& out) {
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    std::memcpy(static_cast<void*>(&out.header), v2.header, 16);
    std::memcpy(&out.header.next_unused_block, v2.header + 16, 4);
    out.header.version = 1;
    std::memcpy(out.header.name_buffer_hash.bytes.data(), v2.header + 32, 32);
    for (std::uint32_t i = 0; i < NODES_PER_BLOCK; ++i) {
        const NodeV2& from = v2.nodes[i];
        Node& to = out.nodes[i];
        to.flags = convert_flags_v2(from.flags);
        // This bit is lost in convert_flags_v2, so the mode has to be taken from the old flags.
        to.mode = (from.flags & 0x10u) ? 1 : 0;
        to.child = (from.flags & 0x1u) ? 0 : from.child;
        to.parent = from.parent;
        to.sibling = from.sibling;
        to.name_offset = from.name_offset;
        to.name_length = from.name_length;
        to.name_hash = from.name_hash;
        to.size = from.size;
        to.address = from.address;
    }
}

// Stops at the first external name, so inline names after it are not checked here;
// convert_block_v0 checks them itself.
drav_base::Result<V0NameNeed, StateErrors> v0_name_need(const NodeBlockDataV0& v0) {
    for (const NodeV0& record : v0.nodes) {
        if (is_external(record)) return V0NameNeed::name_table;
        if (auto name = inline_name(record); !name) return Err(std::move(name).error());
    }
    return V0NameNeed::inline_only;
}

// On failure, out is already partly filled and must not be used. On success its name buffer hash
// is still zero, and the names exist only in the returned bytes.
drav_base::Result<std::vector<std::uint8_t>, StateErrors> convert_block_v0(const NodeBlockDataV0& v0,
                                                                          NodeBlockData& out,
                                                                          const nametable::NameTable* table) {
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    out.header.flags = v0.header.flags | block_flags::ConvertedV0;
    out.header.slot_count = v0.header.slot_count;
    out.header.free_count = v0.header.free_count;
    out.header.free_head = v0.header.free_head;
    out.header.next_unused_block = v0.header.next_unused_block;
    out.header.version = 1;
    std::vector<std::uint8_t> names;
    names.reserve(8176);
    for (std::uint32_t i = 0; i < V0_NODES; ++i) {
        const NodeV0& from = v0.nodes[i];
        Node& to = out.nodes[i];
        to.flags = from.flags;
        to.mode = from.mode;
        to.child = from.child;
        to.parent = from.parent;
        to.sibling = from.sibling;
        to.size = from.size;
        to.address = from.address;
        std::string name;
        if (is_external(from)) {
            // The second key is tried when the first finds nothing. Without a table, or if both
            // fail, the node gets an empty name and no error is raised.
            if (table) {
                name = table->load(from.first_key());
                if (name.empty()) name = table->load(from.second_key);
            }
        } else {
            auto inline_text = inline_name(from);
            if (!inline_text) return Err(std::move(inline_text).error());
            name = std::string(inline_text.value());
        }
        // External names come from stored data: a block whose names outgrow what any block
        // may hold is refused rather than grown without bound.
        if (names.size() + name.size() > NODE_NAME_MAX_SIZE)
            return Err(StateErrors::internal("Converted node names exceed NODE_NAME_MAX_SIZE"));
        // The offset is taken before the name is appended: "ab" then "cde" give offsets 0 and 2.
        to.name_offset = static_cast<std::uint32_t>(names.size());
        to.name_length = static_cast<std::uint32_t>(name.size());
        to.name_hash = drav_storage::hash::hash_string(name);
        names.insert(names.end(), name.begin(), name.end());
    }
    return names;
}

}  // namespace drav_revision::node
