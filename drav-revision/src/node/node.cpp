#include "drav_revision/node/node.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace drav_revision::node {

namespace {

struct NamedFlag {
    std::string_view name;
    NodeFlags value;
};

// In the order of the flag table: the text form walks it in this order.
constexpr std::array<NamedFlag, 27> kNamedFlags{{
    {"NoFlags", NodeFlags::NoFlags},
    {"File", NodeFlags::File},
    {"Link", NodeFlags::Link},
    {"ExternalNameDeprecated", NodeFlags::ExternalNameDeprecated},
    {"Dirty", NodeFlags::Dirty},
    {"Staged", NodeFlags::Staged},
    {"StagedModify", NodeFlags::StagedModify},
    {"StagedAdd", NodeFlags::StagedAdd},
    {"StagedDelete", NodeFlags::StagedDelete},
    {"StagedMove", NodeFlags::StagedMove},
    {"StagedCopy", NodeFlags::StagedCopy},
    {"StagedMerge", NodeFlags::StagedMerge},
    {"StagedMergeConflict", NodeFlags::StagedMergeConflict},
    {"StagedMergeResolved", NodeFlags::StagedMergeResolved},
    {"StagedMergeMine", NodeFlags::StagedMergeMine},
    {"StagedMergeTheirs", NodeFlags::StagedMergeTheirs},
    {"StagedBits", NodeFlags::StagedBits},
    {"StagedMergeBits", NodeFlags::StagedMergeBits},
    {"ActionBits", NodeFlags::ActionBits},
    {"MergeBits", NodeFlags::MergeBits},
    {"DirtyModify", NodeFlags::DirtyModify},
    {"DirtyAdd", NodeFlags::DirtyAdd},
    {"DirtyDelete", NodeFlags::DirtyDelete},
    {"DirtyMove", NodeFlags::DirtyMove},
    {"DirtyCopy", NodeFlags::DirtyCopy},
    {"DirtyBits", NodeFlags::DirtyBits},
    {"Discarded", NodeFlags::Discarded},
}};

std::string hex_bits(std::uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", bits);
    return text;
}

}  // namespace

std::string NodeFlags::to_string() const {
    std::string out = "NodeFlags(";
    if (bits_ == 0) return out + "0x0)";
    std::uint16_t covered = 0;
    bool first = true;
    for (const NamedFlag& named : kNamedFlags) {
        const std::uint16_t v = named.value.bits();
        if (v == 0 || (bits_ & v) != v || (v & ~covered) == 0) continue;
        if (!first) out += " | ";
        out += named.name;
        covered = static_cast<std::uint16_t>(covered | v);
        first = false;
    }
    if (const std::uint16_t rest = static_cast<std::uint16_t>(bits_ & ~covered); rest != 0) {
        if (!first) out += " | ";
        out += hex_bits(rest);
    }
    return out + ")";
}

std::string Node::to_string() const {
    return "Node { flags: " + std::to_string(flags) + ", mode: " + std::to_string(mode) +
           ", _unused: " + std::to_string(_unused) + ", child: " + std::to_string(child) +
           ", parent: " + std::to_string(parent) + ", sibling: " + std::to_string(sibling) +
           ", name_offset: " + std::to_string(name_offset) + ", name_length: " + std::to_string(name_length) +
           ", reserved: " + std::to_string(reserved) + ", name_hash: " + std::to_string(name_hash) +
           ", size: " + std::to_string(size) + ", address: " + address.to_string() + " }";
}

drav_base::Result<void, errors::StateErrors> walk_step(const Node& record, std::uint32_t index,
                                                      std::uint32_t expected_parent, NodeWalk& walk) {
    if (record.parent != expected_parent)
        return drav_base::Err(errors::StateErrors(drav_base::error::InvalidNodeHierarchy{
            .node = index, .expected_parent = expected_parent, .actual_parent = record.parent}));
    if (walk.tortoise == index)
        return drav_base::Err(errors::StateErrors(drav_base::error::InvalidNodeHierarchy{
            .node = index, .expected_parent = walk.directory, .actual_parent = index}));
    if (walk.steps == walk.power) {
        walk.tortoise = index;
        walk.power = walk.steps >= 0x80000000u ? 0xFFFFFFFFu : 2 * walk.steps;
        walk.steps = 0;
    }
    walk.steps += 1;
    return {};
}

drav_base::Result<void, errors::StateErrors> check_parent_link(const Node& record, std::uint32_t index,
                                                              std::uint32_t expected_parent) {
    if (record.parent != expected_parent)
        return drav_base::Err(errors::StateErrors(drav_base::error::InvalidNodeHierarchy{
            .node = index, .expected_parent = expected_parent, .actual_parent = record.parent}));
    return {};
}

}  // namespace drav_revision::node
