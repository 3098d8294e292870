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

// The state a link points into, with the linked repository's context it is read through.
struct LinkedState {
    RepositoryRef repository;
    std::shared_ptr<State> state;
};

// Makes the linked repository's context and loads the linked state anew; a load failure is
// returned unchanged.
inline StateTask<LinkedState> load_linked_state(RepositoryRef repository, NodeLink target) {
    auto linking = repository->to_link_context(drav_base::Context(target.repository.bytes));
    RepositoryRef linked = co_await std::move(linking);
    auto loading = State::deserialize(linked, target.revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return drav_base::Err(std::move(loaded).error());
    co_return LinkedState{std::move(linked), std::move(loaded).value()};
}

}  // namespace drav_revision::state
