#pragma once
// The node record of a revision state: one fixed 96-byte record per file, directory or link,
// laid out exactly as it is stored in a node block, so that blocks are read and written whole.
// Nodes name each other by 32-bit index (block index × 512 + slot); the tree is held together
// by the first-child, parent and next-sibling indices inside the records.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_revision/errors/state_errors.h"

namespace drav_revision::node {

static_assert(std::endian::native == std::endian::little, "stored records are little-endian images");

// No node. In `child` and `sibling` fields both 0 and INVALID mean "none".
inline constexpr std::uint32_t INVALID = 0xFFFFFFFFu;
// Slots of one node block.
inline constexpr std::uint32_t NODES_PER_BLOCK = 512;

constexpr std::uint32_t block_of(std::uint32_t index) { return index >> 9; }
constexpr std::uint32_t slot_of(std::uint32_t index) { return index & 511u; }
constexpr std::uint32_t node_index(std::uint32_t block, std::uint32_t slot) { return (block << 9) | slot; }
// Whether a `child` or `sibling` field names a node.
constexpr bool is_link_to_node(std::uint32_t index) { return index != 0 && index != INVALID; }

// The 16-bit set of marks of a node: its kind, the working-copy and staging marks with their
// action bits, the merge marks and the mark of a free slot. Bits without a name are kept.
class NodeFlags {
public:
    constexpr NodeFlags() = default;
    constexpr explicit NodeFlags(std::uint16_t bits) : bits_(bits) {}
    static constexpr NodeFlags from_bits(std::uint16_t bits) { return NodeFlags(bits); }
    constexpr std::uint16_t bits() const { return bits_; }

    constexpr bool is_empty() const { return bits_ == 0; }
    // Every bit of `other` is set.
    constexpr bool contains(NodeFlags other) const { return (bits_ & other.bits_) == other.bits_; }
    // At least one bit of `other` is set.
    constexpr bool intersects(NodeFlags other) const { return (bits_ & other.bits_) != 0; }

    friend constexpr NodeFlags operator|(NodeFlags a, NodeFlags b) { return NodeFlags(a.bits_ | b.bits_); }
    friend constexpr NodeFlags operator&(NodeFlags a, NodeFlags b) { return NodeFlags(a.bits_ & b.bits_); }
    // Difference: the bits of `a` that `b` does not have.
    friend constexpr NodeFlags operator-(NodeFlags a, NodeFlags b) {
        return NodeFlags(static_cast<std::uint16_t>(a.bits_ & ~b.bits_));
    }
    constexpr NodeFlags& operator|=(NodeFlags o) { return *this = *this | o; }
    constexpr NodeFlags& operator&=(NodeFlags o) { return *this = *this & o; }
    friend constexpr bool operator==(NodeFlags, NodeFlags) = default;

    static const NodeFlags NoFlags, File, Link, ExternalNameDeprecated, Dirty, Staged, StagedModify, StagedAdd,
        StagedDelete, StagedMove, StagedCopy, StagedMerge, StagedMergeConflict, StagedMergeResolved,
        StagedMergeMine, StagedMergeTheirs, StagedBits, StagedMergeBits, ActionBits, MergeBits, DirtyModify,
        DirtyAdd, DirtyDelete, DirtyMove, DirtyCopy, DirtyBits, Discarded;

    // "NodeFlags(File | Dirty)": the named values wholly inside the set that still add a bit,
    // in table order, then the rest in hexadecimal; "NodeFlags(0x0)" when empty.
    std::string to_string() const;

private:
    std::uint16_t bits_ = 0;
};

inline constexpr NodeFlags NodeFlags::NoFlags{0x0};
inline constexpr NodeFlags NodeFlags::File{0x1};
inline constexpr NodeFlags NodeFlags::Link{0x2};
inline constexpr NodeFlags NodeFlags::ExternalNameDeprecated{0x4};
inline constexpr NodeFlags NodeFlags::Dirty{0x8};
inline constexpr NodeFlags NodeFlags::Staged{0x10};
inline constexpr NodeFlags NodeFlags::StagedModify{0x30};
inline constexpr NodeFlags NodeFlags::StagedAdd{0x50};
inline constexpr NodeFlags NodeFlags::StagedDelete{0x90};
inline constexpr NodeFlags NodeFlags::StagedMove{0x110};
inline constexpr NodeFlags NodeFlags::StagedCopy{0x210};
inline constexpr NodeFlags NodeFlags::StagedMerge{0x410};
inline constexpr NodeFlags NodeFlags::StagedMergeConflict{0xc10};
inline constexpr NodeFlags NodeFlags::StagedMergeResolved{0x1c10};
inline constexpr NodeFlags NodeFlags::StagedMergeMine{0x2410};
inline constexpr NodeFlags NodeFlags::StagedMergeTheirs{0x4410};
inline constexpr NodeFlags NodeFlags::StagedBits{0x7ff0};
inline constexpr NodeFlags NodeFlags::StagedMergeBits{0x7c10};
inline constexpr NodeFlags NodeFlags::ActionBits{0x3e0};
inline constexpr NodeFlags NodeFlags::MergeBits{0x7c00};
inline constexpr NodeFlags NodeFlags::DirtyModify{0x28};
inline constexpr NodeFlags NodeFlags::DirtyAdd{0x48};
inline constexpr NodeFlags NodeFlags::DirtyDelete{0x88};
inline constexpr NodeFlags NodeFlags::DirtyMove{0x108};
inline constexpr NodeFlags NodeFlags::DirtyCopy{0x208};
inline constexpr NodeFlags NodeFlags::DirtyBits{0x3e8};
inline constexpr NodeFlags NodeFlags::Discarded{0x8000};

// One node, exactly as stored (96 bytes). A free slot holds exactly `Discarded` in `flags`,
// 0 in `child`, the next free slot in `sibling` and zeros in `address`.
struct Node {
    std::uint16_t flags = 0;  // NodeFlags bits
    std::uint16_t mode = 0;   // bit 0: executable
    std::uint32_t _unused = 0;
    std::uint32_t child = 0;  // first child; for a link, the node in the linked state
    std::uint32_t parent = 0;
    std::uint32_t sibling = 0;  // next child of the parent; in a free slot, the next free slot
    std::uint32_t name_offset = 0;
    std::uint32_t name_length = 0;
    std::uint32_t reserved = 0;
    std::uint64_t name_hash = 0;  // hash_string of the name: equal for names differing in case
    std::uint64_t size = 0;
    drav_base::Address address;  // content; for a link, linked revision and repository

    NodeFlags node_flags() const { return NodeFlags(flags); }
    bool is_file() const { return (flags & NodeFlags::File.bits()) != 0; }
    bool is_link() const { return (flags & NodeFlags::Link.bits()) != 0; }
    bool is_directory() const { return (flags & (NodeFlags::File.bits() | NodeFlags::Link.bits())) == 0; }
    bool is_discarded() const { return (flags & NodeFlags::Discarded.bits()) != 0; }

    // "Node { flags: …, mode: …, … address: … }", numbers in decimal.
    std::string to_string() const;
};
static_assert(sizeof(Node) == 96);
static_assert(offsetof(Node, child) == 8 && offsetof(Node, name_hash) == 32 && offsetof(Node, address) == 48);

// The guard of one walk over one sibling chain: checks every child names the walked
// directory as its parent, and stops a chain that runs in a circle (Brent's detection).
struct NodeWalk {
    std::optional<std::uint32_t> tortoise;
    std::uint32_t directory = 0;
    std::uint32_t steps = 0;
    std::uint32_t power = 1;

    static NodeWalk start(std::uint32_t directory) { return NodeWalk{std::nullopt, directory, 0, 1}; }
};

// `Node::walk_step`: the record just read for `index`, reached as a child of `expected_parent`.
// A circle is reported with the repeated node named as its own parent.
drav_base::Result<void, errors::StateErrors> walk_step(const Node& record, std::uint32_t index,
                                                      std::uint32_t expected_parent, NodeWalk& walk);
// `Node::check_parent_link`: the parent test of the walk step alone.
drav_base::Result<void, errors::StateErrors> check_parent_link(const Node& record, std::uint32_t index,
                                                              std::uint32_t expected_parent);

}  // namespace drav_revision::node
