// Reading nodes by index, their names, and the children of a node (looking through links
// into the linked repository's state).
#include <algorithm>
#include <set>
#include <tuple>

#include "drav_revision/state/children.h"
#include "link_guard.h"

namespace drav_revision::state {

using drav_base::Err;
using node::INVALID;

// Does not load anything: an empty result means either the invalid index or a block that is not in
// memory at the moment. A caller that needs the node then uses node(), as children_of does.
std::optional<Node> State::node_if_loaded(std::uint32_t index) const {
    if (index == INVALID) return std::nullopt;
    if (BlockRef live = live_block(node::block_of(index))) return live->node(node::slot_of(index));
    return std::nullopt;
}

StateTask<Node> State::node(RepositoryRef repository, std::uint32_t index) {
    if (index == INVALID) co_return Err(StateErrors::internal("Invalid node"));
    // The index splits into a block number and a slot in that block. A live block answers at once,
    // without starting a load.
    if (BlockRef live = live_block(node::block_of(index))) co_return live->node(node::slot_of(index));
    auto loading = block(std::move(repository), node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    co_return loaded.value()->node(node::slot_of(index));
}

// Names need the block's name table, so this goes through block_with_nametable instead of taking a
// live block directly as node() does. node_name_clone takes the same route but returns a string of
// its own instead of a lock.
StateTask<node::NodeNameLock> State::node_name_ref(RepositoryRef repository, std::uint32_t index) {
    auto loading = block_with_nametable(std::move(repository), node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    auto name = drav_error_set::internal<StateErrors>(loaded.value()->node_name_ref(node::slot_of(index)), "Node name");
    if (!name) co_return Err(std::move(name).error());
    co_return std::move(name).value();
}

StateTask<std::string> State::node_name_clone(RepositoryRef repository, std::uint32_t index) {
    auto loading = block_with_nametable(std::move(repository), node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    co_return drav_error_set::internal<StateErrors>(loaded.value()->node_name_clone(node::slot_of(index)), "Node name");
}

namespace {

// Links are followed without asking, and the returned indexes then belong to the linked state,
// which the result does not name. Callers that must know the state use collect_children_unsorted.
StateTask<std::vector<std::uint32_t>> children_of(std::shared_ptr<State> state, RepositoryRef repository,
                                                  std::uint32_t index, LinkGuard& guard) {
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node record = read.value();
    if (record.is_link()) {
        const NodeLink target = NodeLink::of_record(record);
        if (auto crossed = guard.cross(target, index, record.parent); !crossed) co_return Err(std::move(crossed).error());
        auto loading = load_linked_state(repository, target);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        // For a link node the child field is the target's index in the linked state, so the
        // listing starts again there, with the same guard.
        auto listing = children_of(loaded.value().state, loaded.value().repository, record.child, guard);
        co_return co_await std::move(listing);
    }
    std::vector<std::uint32_t> children;
    // Returned before the child field is read: for a file that field is not followed as a list of
    // children.
    if (record.is_file()) co_return children;
    node::NodeWalk walk = node::NodeWalk::start(index);
    std::uint32_t k = record.child;
    // The children form a chain: the parent names the first and each child names its next sibling,
    // until a value that is no node index. A first child 4 with sibling 9 and nothing after it
    // gives 4, 9.
    while (node::is_link_to_node(k)) {
        // Tried first so that a child in a loaded block costs no awaited call.
        std::optional<Node> child = state->node_if_loaded(k);
        if (!child) {
            auto child_reading = state->node(repository, k);
            auto read_child = co_await std::move(child_reading);
            if (!read_child) co_return Err(std::move(read_child).error());
            child = read_child.value();
        }
        // Checks the child against its parent and the walk so far before it is recorded, so a
        // broken chain ends in an error instead of a partial list.
        if (auto step = node::walk_step(*child, k, index, walk); !step) co_return Err(std::move(step).error());
        children.push_back(k);
        k = child->sibling;
    }
    co_return children;
}

// The result carries the repository and state the children lie in, which differ from the ones
// passed in once a link was followed. Unlike children_of, it returns name hashes with the indexes
// and can leave out deleted children or stop at links.
StateTask<StateChildrenNodes> collect_children(std::shared_ptr<State> state, RepositoryRef repository,
                                               std::uint32_t index, bool include_deleted, bool follow_links,
                                               LinkGuard& guard) {
    StateChildrenNodes out{{}, repository, state};
    // The invalid index gives an empty list here, whereas children_of reports it as an error
    // through node().
    if (index == INVALID) co_return out;
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node record = read.value();
    if (record.is_file()) co_return out;
    if (record.is_link()) {
        // A link that is not followed looks like a node without children; it is not an error.
        if (!follow_links) co_return out;
        const NodeLink target = NodeLink::of_record(record);
        if (auto crossed = guard.cross(target, index, record.parent); !crossed) co_return Err(std::move(crossed).error());
        auto loading = load_linked_state(repository, target);
        auto loaded = drav_error_set::internal<StateErrors>(co_await std::move(loading), "Link error");
        if (!loaded) co_return Err(std::move(loaded).error());
        auto collecting = collect_children(loaded.value().state, loaded.value().repository, record.child,
                                           include_deleted, follow_links, guard);
        co_return co_await std::move(collecting);
    }
    auto making = StateNodeChildrenIterator::make(state, repository, index);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenIterator children = std::move(made).value();
    while (true) {
        // Takes the next child without waiting if it is ready, and awaits the iterator only
        // otherwise. Either way the step holds an error, a child, or nothing at the end.
        auto next = children.next_ready();
        if (!next) {
            auto stepping = children.next();
            next = co_await std::move(stepping);
        }
        if (!*next) co_return Err(std::move(*next).error());
        if (!next->value()) break;
        const auto& [child, child_record] = *next->value();
        const std::uint16_t deleted = NodeFlags::StagedDelete.bits();
        // Compares with the whole mask, so a child is skipped only if every bit of the flag is
        // set.
        if (!include_deleted && (child_record.flags & deleted) == deleted) continue;
        out.children.push_back(NamedNode{child_record.name_hash, child});
    }
    co_return out;
}

}  // namespace

// Each call starts with an empty guard, so crossings made by an earlier call do not count as a
// circle.
StateTask<std::vector<std::uint32_t>> State::node_children(RepositoryRef repository, std::uint32_t index) {
    LinkGuard guard;
    auto listing = children_of(shared_from_this(), std::move(repository), index, guard);
    co_return co_await std::move(listing);
}

StateTask<StateChildrenNodes> State::collect_children_unsorted(RepositoryRef repository, std::uint32_t index,
                                                               bool include_deleted, bool follow_links) {
    LinkGuard guard;
    auto collecting = collect_children(shared_from_this(), std::move(repository), index, include_deleted, follow_links, guard);
    co_return co_await std::move(collecting);
}

// Orders by name hash, not by the name's text. Nodes with equal hashes end up in no particular
// order, since the sort is not stable.
void named_node_sort(std::vector<NamedNode>& nodes) {
    if (nodes.size() < 2) return;
    std::sort(nodes.begin(), nodes.end(),
              [](const NamedNode& a, const NamedNode& b) { return a.name_hash < b.name_hash; });
}

}  // namespace drav_revision::state
