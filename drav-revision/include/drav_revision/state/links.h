#pragma once
// Links of a state: the stored link list entry, the entry of a link merge state, and the
// in-memory position in some repository's revision tree that path resolution gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drav_base/types/hash.h"
#include "drav_revision/node/node.h"

namespace drav_revision::state {

// One entry of a state's link list (76 bytes, as stored). An entry is identified by the
// pair (id, node).
struct LinkReference {
    drav_base::Context id;      // the linked repository's id
    drav_base::Context branch;  // the link's branch in that repository; zero when none
    drav_base::Hash signature;  // the linked revision the link is pinned to
    std::uint32_t node = 0;     // the link node in this state
    std::uint32_t flags = 0;    // bit 0: auto-follow disabled
    std::uint32_t reserved = 0;
};
static_assert(sizeof(LinkReference) == 76 && alignof(LinkReference) == 4);
static_assert(offsetof(LinkReference, node) == 64 && offsetof(LinkReference, reserved) == 72);

// One link already merged by a merge of linked repositories (84 bytes, as stored).
struct LinkMergeEntry {
    std::uint32_t node = 0;  // the link node, as in `link`
    std::uint32_t reserved = 0;
    LinkReference link;
};
static_assert(sizeof(LinkMergeEntry) == 84 && alignof(LinkMergeEntry) == 4);

// The longest link list or link merge state read back: a million links, which no state
// approaches; a stored object claiming more is refused before memory is taken for it.
inline constexpr std::uint64_t LINK_LIST_READ_LIMIT = 8 + (std::uint64_t{1} << 20) * sizeof(LinkMergeEntry);

// A position in a repository's revision tree: node `node` of the state `revision` of the
// repository `repository`.
struct NodeLink {
    std::uint32_t node = node::INVALID;
    drav_base::Partition repository;
    drav_base::Hash revision;

    static NodeLink invalid() { return NodeLink{}; }
    // The target of a link node's record.
    static NodeLink of_record(const node::Node& record);
    bool is_invalid() const { return node == node::INVALID; }
    bool operator==(const NodeLink&) const = default;

    // "NodeLink { node: 4294967295, repository: 00…, revision: 00… }".
    std::string to_string() const;
};

}  // namespace drav_revision::state
