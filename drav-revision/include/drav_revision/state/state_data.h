#pragma once
// The stored records at the top of a revision state: the 320-byte header whose hash is the
// identity of the revision tree, and the 288-byte tree record it names. Both are raw
// little-endian images, read and written whole; reserved bytes are carried unchanged.
#include <cstddef>
#include <cstdint>

#include "drav_base/types/hash.h"

namespace drav_revision::state {

inline constexpr std::uint32_t STATE_MAGIC = 0xD37A208Eu;
inline constexpr std::uint32_t STATE_VERSION = 2;

// Bits of the header's flag word.
namespace state_flags {
inline constexpr std::uint32_t Dirty = 0x01;
inline constexpr std::uint32_t Conflict = 0x02;
inline constexpr std::uint32_t Merge = 0x04;
inline constexpr std::uint32_t CherryPick = 0x08;
inline constexpr std::uint32_t Revert = 0x10;
// What reading and writing keep: everything but Dirty and the unused bits 5 to 31.
inline constexpr std::uint32_t Stored = 0x1E;
}  // namespace state_flags

struct StateData {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint8_t reserved0[12] = {};
    std::uint64_t revision_number = 0;
    drav_base::Hash parent_self;
    drav_base::Hash parent_other;
    drav_base::Hash tree_hash;
    drav_base::Hash metadata_hash;
    drav_base::Hash link_list_hash;
    drav_base::Hash link_merge_hash;
    std::uint8_t reserved1[96] = {};
};
static_assert(sizeof(StateData) == 320);
static_assert(offsetof(StateData, revision_number) == 24 && offsetof(StateData, parent_self) == 32 &&
              offsetof(StateData, link_merge_hash) == 192 && offsetof(StateData, reserved1) == 224);

inline constexpr std::uint32_t TREE_MAGIC = 0x3C71BF05u;
inline constexpr std::uint32_t TREE_VERSION = 1;
// The most node blocks (and file-metadata blocks) a state may have.
inline constexpr std::uint32_t MAX_BLOCK_COUNT = 1'000'000;
// Tree flag: changed in memory; the next write stores the tree.
inline constexpr std::uint32_t TREE_MODIFIED = 0x1;

struct Tree {
    std::uint32_t magic = TREE_MAGIC;
    std::uint32_t version = TREE_VERSION;
    std::uint32_t flags = 0;
    std::uint32_t block_count = 1;
    std::uint32_t delta_count = 0;
    std::uint32_t unused_block_head = 0;  // block 0 heads the unused-block list of a new tree
    std::uint8_t reserved0[40] = {};
    drav_base::Hash node_block_list_hash;
    drav_base::Hash name_table_hash;
    drav_base::Hash file_metadata_block_list_hash;
    drav_base::Hash delta_block_hash;
    std::uint8_t reserved1[96] = {};
};
static_assert(sizeof(Tree) == 288);

// The root of the merkle tree that a commit records in the tree record: the root directory's
// size (u64 at offset 24) and hash (offset 32), in the first reserved span.
std::uint64_t tree_root_size(const Tree& tree);
drav_base::Hash tree_root_hash(const Tree& tree);
void set_tree_root(Tree& tree, std::uint64_t size, const drav_base::Hash& hash);
static_assert(offsetof(Tree, node_block_list_hash) == 64 && offsetof(Tree, file_metadata_block_list_hash) == 128 &&
              offsetof(Tree, delta_block_hash) == 160 && offsetof(Tree, reserved1) == 192);

}  // namespace drav_revision::state
