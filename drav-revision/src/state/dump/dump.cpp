#include "drav_revision/state/dump/dump.h"

#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "../link_guard.h"

namespace drav_revision::state::dump {

using drav_base::Err;
using util::path::RelativePathBuf;

namespace {

using Sibling = std::optional<std::uint32_t>;

StateTask<Sibling> dump_step(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                             std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk, std::size_t depth,
                             std::size_t max_depth, LinkGuard& links);

// Every sibling chain below one node: the subtree of a directory or the linked tree of a link.
StateTask<void> dump_chain(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t first,
                           std::uint32_t parent, const RelativePathBuf& path, std::size_t depth,
                           std::size_t max_depth, LinkGuard& links) {
    node::NodeWalk walk = node::NodeWalk::start(parent);
    Sibling next = first;
    while (next) {
        auto stepping = dump_step(state, repository, *next, parent, path, walk, depth, max_depth, links);
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        next = stepped.value();
    }
    co_return StateResult<void>{};
}

StateTask<Sibling> dump_step(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                             std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk, std::size_t depth,
                             std::size_t max_depth, LinkGuard& links) {
    auto loading = state->block_with_nametable(repository, node::block_of(node));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    const Node record = loaded.value()->node(node::slot_of(node));
    if (record.is_discarded()) {
        DRAV_LOG_DEBUG("drav_revision::state::dump", "Ignoring discarded node " + std::to_string(node));
        co_return Sibling();
    }
    if (auto walked = node::walk_step(record, node, parent, walk); !walked) co_return Err(std::move(walked).error());
    {
        auto naming = state->node_name_ref(repository, node);
        auto name = drav_error_set::internal<StateErrors>(co_await std::move(naming), "Failed to get node name");
        if (!name) co_return Err(std::move(name).error());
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

    const bool deeper = max_depth == 0 || depth + 1 < max_depth;
    if (record.is_link() && deeper) {
        const NodeLink target = NodeLink::of_record(record);
        // A link back into a tree the dump is already inside would never end.
        if (auto crossed = links.cross(target, node, record.parent); !crossed) co_return Err(std::move(crossed).error());
        auto linking = repository->to_link_context(drav_base::Context(target.repository.bytes));
        RepositoryRef linked = co_await std::move(linking);
        auto state_loading = State::deserialize(linked, target.revision);
        auto linked_state = co_await std::move(state_loading);
        if (!linked_state) co_return Err(std::move(linked_state).error());
        auto reading = linked_state.value()->node(linked, record.child);
        auto linked_node = co_await std::move(reading);
        if (!linked_node) co_return Err(std::move(linked_node).error());
        auto chain = dump_chain(std::move(linked_state).value(), linked, record.child, linked_node.value().parent, path,
                                depth + 1, max_depth, links);
        auto dumped = co_await std::move(chain);
        if (!dumped) co_return Err(std::move(dumped).error());
        links.leave(target);
    } else if (record.is_directory() && deeper && node::is_link_to_node(record.child)) {
        auto chain = dump_chain(state, repository, record.child, node, path, depth + 1, max_depth, links);
        auto dumped = co_await std::move(chain);
        if (!dumped) co_return Err(std::move(dumped).error());
    }
    co_return node::is_link_to_node(record.sibling) ? Sibling(record.sibling) : Sibling();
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

StateTask<Sibling> dump_node(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                             std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk, std::size_t depth,
                             std::size_t max_depth) {
    LinkGuard links;
    auto stepping = dump_step(std::move(state), std::move(repository), node, parent, std::move(path), walk, depth,
                              max_depth, links);
    co_return co_await std::move(stepping);
}

StateTask<Sibling> dump_node_recurse(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t node,
                                     std::uint32_t parent, RelativePathBuf path, node::NodeWalk& walk,
                                     std::size_t depth, std::size_t max_depth) {
    return dump_node(std::move(state), std::move(repository), node, parent, std::move(path), walk, depth, max_depth);
}

}  // namespace drav_revision::state::dump
