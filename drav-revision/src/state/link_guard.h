#pragma once
// The links one call has crossed. A walk that crosses a link into a position it already
// entered runs in a circle through the linked states and is stopped, reported as the walk
// step reports a circle: the link node named as its own parent.
#include <set>
#include <tuple>

#include "drav_revision/state/state.h"

namespace drav_revision::state {

class LinkGuard {
public:
    StateResult<void> cross(const NodeLink& target, std::uint32_t link_node, std::uint32_t link_parent) {
        if (crossed_.emplace(target.repository.bytes, target.revision.bytes, target.node).second) return {};
        return drav_base::Err(StateErrors(drav_base::error::InvalidNodeHierarchy{link_node, link_parent, link_node}));
    }
    // Forgets a crossing once the walk below it ended (walks that branch, like the dump).
    void leave(const NodeLink& target) { crossed_.erase({target.repository.bytes, target.revision.bytes, target.node}); }

private:
    std::set<std::tuple<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 32>, std::uint32_t>> crossed_;
};

}  // namespace drav_revision::state
