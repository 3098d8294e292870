#include "drav_revision/state/dump/dump.h"

#include <vector>

#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "../link_guard.h"

namespace drav_revision::state::dump {

using drav_base::Err;
using util::path::RelativePathBuf;

namespace {

using Sibling = std::optional<std::uint32_t>;

// One sibling chain being reported: the next node of the chain, the directory it belongs to
// with its path, and the chain's walk guard. A chain entered through a link remembers the
// link, which is left again when the chain is done.
struct Chain {
    std::shared_ptr<State> state;
    RepositoryRef repository;
    Sibling next;
    std::uint32_t parent = 0;
    RelativePathBuf path;
    node::NodeWalk walk;
    std::size_t depth = 0;
    std::optional<NodeLink> entered_through;
};

// What reporting one node found: its sibling, and the chain below it when the depth allows
// one (for a link, the link's record, whose linked state is loaded next).
struct Reported {
    Sibling sibling;
    std::optional<Chain> below;
    std::optional<Node> link;
    RelativePathBuf path;
};

StateTask<BlockRef> named_block(const std::shared_ptr<State>& state, const RepositoryRef& repository, std::uint32_t b) {
    auto loading = state->block_with_nametable(repository, b);
    co_return co_await std::move(loading);
}

// Reports one node whose block (with names) is in hand: its event, and where the dump goes
// next. Runs without waiting, so that long chains do not nest one wait inside another.
StateResult<Reported> report(const BlockRef& block, const std::shared_ptr<State>& state,
                             const RepositoryRef& repository, std::uint32_t node, std::uint32_t parent,
                             const RelativePathBuf& parent_path, node::NodeWalk& walk, std::size_t depth,
                             std::size_t max_depth) {
    const Node record = block->node(node::slot_of(node));
    if (record.is_discarded()) {
        DRAV_LOG_DEBUG("drav_revision::state::dump", "Ignoring discarded node " + std::to_string(node));
        return Reported{};
    }
    if (auto walked = node::walk_step(record, node, parent, walk); !walked) return Err(std::move(walked).error());
    RelativePathBuf path = parent_path;
    {
        auto name = drav_error_set::internal<StateErrors>(block->node_name_ref(node::slot_of(node)),
                                                          "Failed to get node name");
        if (!name) return Err(std::move(name).error());
        path.push(name.value().str());
    }
    DravNodeDumpEventData payload{};
    payload.path = interface::string_from(dump_path_text(path, record));
    payload.node = node;
    payload.parent = record.parent;
    payload.sibling = record.sibling;
    payload.mode = record.mode;
    payload.size = record.size;
    payload.flags = record.flags;
    payload.info = interface::string_from(dump_info_text(record));
    interface::send_event(interface::Event::make(DRAV_EVENT_NODE_DUMP, payload));

    Reported out;
    out.sibling = node::is_link_to_node(record.sibling) ? Sibling(record.sibling) : Sibling();
    const bool deeper = max_depth == 0 || depth + 1 < max_depth;
    if (!deeper) return out;
    if (record.is_link()) {
        out.link = record;
        out.path = std::move(path);
    } else if (record.is_directory() && node::is_link_to_node(record.child)) {
        out.below = Chain{state, repository, Sibling(record.child), node, std::move(path), node::NodeWalk::start(node),
                          depth + 1, std::nullopt};
    }
    return out;
}

// The chain a link leads into: the linked node and its siblings in the linked state.
StateTask<Chain> enter_link(RepositoryRef repository, Node record, std::uint32_t node, RelativePathBuf path,
                            std::size_t depth, LinkGuard& links) {
    const NodeLink target = NodeLink::of_record(record);
    // A link back into a tree the dump is inside of would never end.
    if (auto crossed = links.cross(target, node, record.parent); !crossed) co_return Err(std::move(crossed).error());
    auto loading = load_linked_state(std::move(repository), target);
    auto linked = co_await std::move(loading);
    if (!linked) co_return Err(std::move(linked).error());
    auto reading = linked.value().state->node(linked.value().repository, record.child);
    auto linked_node = co_await std::move(reading);
    if (!linked_node) co_return Err(std::move(linked_node).error());
    const std::uint32_t linked_parent = linked_node.value().parent;
    co_return Chain{linked.value().state, linked.value().repository, Sibling(record.child), linked_parent,
                    std::move(path), node::NodeWalk::start(linked_parent), depth + 1, target};
}

}  // namespace

std::string dump_path_text(const RelativePathBuf& path, const Node& record) {
    return record.is_directory() ? path.as_str() + "/" : path.as_str();
}

std::string dump_info_text(const Node& record) {
    if (record.is_directory()) return "child " + std::to_string(record.child);
    if (record.is_link())
        return "link " + record.address.context.to_string() + " rev " + record.address.hash.to_string() + " node " +
               std::to_string(record.child);
    return "addr " + record.address.to_string();
}

namespace {

// Reports one node and, for a link, enters its linked tree. Waits only for what is not in
// memory: the node's block, or the linked state.
StateTask<Reported> step(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                         std::uint32_t parent, const RelativePathBuf& parent_path, node::NodeWalk& walk,
                         std::size_t depth, std::size_t max_depth, LinkGuard& links) {
    BlockRef block = state->live_block(node::block_of(node));
    if (!block || !block->is_nametable_deserialized()) {
        auto loading = named_block(state, repository, node::block_of(node));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        block = std::move(loaded).value();
    }
    auto reported = report(block, state, repository, node, parent, parent_path, walk, depth, max_depth);
    if (!reported || !reported.value().link) co_return reported;
    auto entering = enter_link(repository, *reported.value().link, node, std::move(reported.value().path), depth, links);
    auto entered = co_await std::move(entering);
    if (!entered) co_return Err(std::move(entered).error());
    reported.value().below = std::move(entered).value();
    co_return reported;
}

// Whether one node can be reported without waiting: its block is in memory with its names
// and it is not a link to follow.
std::optional<StateResult<Reported>> step_ready(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                                std::uint32_t node, std::uint32_t parent,
                                                const RelativePathBuf& parent_path, node::NodeWalk& walk,
                                                std::size_t depth, std::size_t max_depth) {
    BlockRef block = state->live_block(node::block_of(node));
    if (!block || !block->is_nametable_deserialized()) return std::nullopt;
    const Node record = block->node(node::slot_of(node));
    if (record.is_link() && !record.is_discarded() && (max_depth == 0 || depth + 1 < max_depth)) return std::nullopt;
    return report(block, state, repository, node, parent, parent_path, walk, depth, max_depth);
}

}  // namespace

// The subtree is walked with a stack of chains rather than by recursion, so that neither the
// depth of a tree nor the length of a chain grows a frame.
StateTask<Sibling> dump_node(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                             std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk, std::size_t depth,
                             std::size_t max_depth) {
    LinkGuard links;
    auto reporting = step(state, repository, node, parent, path, walk, depth, max_depth, links);
    auto first = co_await std::move(reporting);
    if (!first) co_return Err(std::move(first).error());
    std::vector<Chain> chains;
    if (first.value().below) chains.push_back(std::move(*first.value().below));
    while (!chains.empty()) {
        Chain& chain = chains.back();
        if (!chain.next) {
            if (chain.entered_through) links.leave(*chain.entered_through);
            chains.pop_back();
            continue;
        }
        const std::uint32_t current = *chain.next;
        auto reported = step_ready(chain.state, chain.repository, current, chain.parent, chain.path, chain.walk,
                                   chain.depth, max_depth);
        if (!reported) {
            auto stepping = step(chain.state, chain.repository, current, chain.parent, chain.path, chain.walk,
                                 chain.depth, max_depth, links);
            reported = co_await std::move(stepping);
        }
        if (!*reported) co_return Err(std::move(*reported).error());
        chains.back().next = reported->value().sibling;
        if (reported->value().below) chains.push_back(std::move(*reported->value().below));
    }
    co_return first.value().sibling;
}

StateTask<Sibling> dump_node_recurse(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                     std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk,
                                     std::size_t depth, std::size_t max_depth) {
    return dump_node(std::move(state), std::move(repository), node, parent, std::move(path), walk, depth, max_depth);
}

}  // namespace drav_revision::state::dump
