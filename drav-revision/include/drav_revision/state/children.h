#pragma once
// Walking the children of a directory: listings in stored (sibling) order with or without
// names, the name-hash order that comparisons rely on, and the record of a collected listing
// that keeps the state it belongs to (a linked state when a link was followed).
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "drav_revision/state/state.h"

namespace drav_revision::state {

struct NamedNode {
    std::uint64_t name_hash = 0;
    std::uint32_t index = 0;
};

struct StateChildrenNodes {
    std::vector<NamedNode> children;
    RepositoryRef repository;      // through which blocks of `state` are loaded
    std::shared_ptr<State> state;  // where the indices of `children` are valid
};

// Ascending name hash, unsigned; entries with equal hashes keep no defined order.
void named_node_sort(std::vector<NamedNode>& nodes);

// One listing of a directory's children in sibling order, guarded against chains that leave
// the directory or run in a circle. Holds the block of the child read last.
class StateNodeChildrenIterator {
public:
    static StateTask<StateNodeChildrenIterator> make(std::shared_ptr<State> state, RepositoryRef repository,
                                                     std::uint32_t directory);
    // The next (child index, record), or none once the chain ended.
    StateTask<std::optional<std::pair<std::uint32_t, Node>>> next();
    // The same without waiting, when the block of the next child is in memory; nothing when
    // it has to be loaded (then `next`). Loops over long chains use it, so that they do not
    // nest one finished wait inside another.
    std::optional<StateResult<std::optional<std::pair<std::uint32_t, Node>>>> next_ready();

private:
    friend class StateNodeChildrenWithNameIterator;
    static StateTask<StateNodeChildrenIterator> start(std::shared_ptr<State> state, RepositoryRef repository,
                                                      std::uint32_t directory, bool with_names);
    // Reads the current child from the held block.
    StateResult<std::pair<std::uint32_t, Node>> read_current();

    std::optional<std::uint32_t> current_;
    std::shared_ptr<State> state_;
    RepositoryRef repository_;
    BlockRef block_;
    std::uint64_t block_index_ = 0;
    node::NodeWalk walk_;
    std::uint32_t directory_ = node::INVALID;
    bool with_names_ = false;
};

// The same listing with each child's name; a child whose name cannot be read is skipped with
// a warning, or, when `refuse_invalid_names` is set, ends the listing with the name's error.
class StateNodeChildrenWithNameIterator {
public:
    static StateTask<StateNodeChildrenWithNameIterator> make(std::shared_ptr<State> state, RepositoryRef repository,
                                                             std::uint32_t directory, bool refuse_invalid_names = false);
    StateTask<std::optional<std::tuple<std::uint32_t, Node, node::NodeNameLock>>> next();

private:
    StateNodeChildrenIterator inner_;
    bool refuse_invalid_names_ = false;
};

}  // namespace drav_revision::state
