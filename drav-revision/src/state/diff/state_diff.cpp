// The entries of state-to-state comparisons: resolving the starting nodes (into a linked
// repository where the path leads there), the filter on the starting path, and the collected
// form with moves coalesced and the list sorted by path.
#include "drav_base/log/log.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

using drav_base::Err;

StateTask<NodeChangeState> make_node_change_state(RepositoryRef repository, std::shared_ptr<State> state,
                                                  std::uint32_t node) {
    NodeChangeState side{repository, state, node, NodeFlags(), {}};
    auto reading = state->node(repository, node);
    auto read = co_await std::move(reading);
    if (read) {
        side.flags = read.value().node_flags();
        side.address = read.value().address;
    }
    co_return side;
}

namespace {

// The repository, state and node that hold `path` on one side.
StateTask<NodeChangeState> resolve_side(RepositoryRef repository, std::shared_ptr<State> state, const RelativePath& path) {
    auto looking = state->find_node_link(repository, std::string(path.as_str()));
    auto looked = co_await std::move(looking);
    NodeLink link = looked ? looked.value() : NodeLink::invalid();
    // A path this side lacks may still lie inside a link (a file moved there on the other
    // side): this side is then the linked state without a node, so that both sides are read
    // from the same repository.
    for (RelativePath above = path; link.is_invalid() && !above.is_root();) {
        above.pop();
        if (above.is_root()) break;
        auto climbing = state->find_node_link(repository, std::string(above.as_str()));
        auto climbed = co_await std::move(climbing);
        if (!climbed || climbed.value().is_invalid()) continue;
        NodeLink holder = climbed.value();
        if (holder.repository.is_zero() || holder.repository.bytes == repository->id().bytes) {
            // The link node itself: the state it pins.
            auto reading = state->node(repository, holder.node);
            auto read = co_await std::move(reading);
            if (!read || !read.value().is_link()) break;
            holder = NodeLink::of_record(read.value());
        }
        if (!holder.repository.is_zero() && holder.repository.bytes != repository->id().bytes) {
            link = NodeLink{node::INVALID, holder.repository, holder.revision};
        }
        break;
    }
    if (!link.repository.is_zero() && link.repository.bytes != repository->id().bytes) {
        drav_base::Context linked_id;
        linked_id.bytes = link.repository.bytes;
        auto linking = repository->to_link_context(linked_id);
        repository = co_await std::move(linking);
        auto opening = State::deserialize(repository, link.revision);
        auto opened = co_await std::move(opening);
        if (!opened) co_return Err(std::move(opened).error());
        state = std::move(opened).value();
    }
    auto making = make_node_change_state(std::move(repository), std::move(state), link.node);
    co_return co_await std::move(making);
}

}  // namespace

StateTask<void> diff(RepositoryRef from_repository, std::shared_ptr<State> from_state, RepositoryRef to_repository,
                     std::shared_ptr<State> to_state, std::optional<RelativePath> path, ChangeSink& sink,
                     std::uint16_t filter_flags) {
    if (!path) {
        NodeChangeState from{std::move(from_repository), std::move(from_state), 0, NodeFlags(), {}};
        NodeChangeState to{std::move(to_repository), std::move(to_state), 0, NodeFlags(), {}};
        auto comparing = diff_subtree(from, to, RelativePath(), sink, filter_flags);
        if (auto compared = co_await std::move(comparing); !compared) co_return compared;
        auto renaming = report_case_renames(from, to, path, sink, filter_flags);
        co_return co_await std::move(renaming);
    }
    auto from_resolving = resolve_side(std::move(from_repository), std::move(from_state), *path);
    auto from = co_await std::move(from_resolving);
    if (!from) co_return Err(std::move(from).error());
    auto to_resolving = resolve_side(std::move(to_repository), std::move(to_state), *path);
    auto to = co_await std::move(to_resolving);
    if (!to) co_return Err(std::move(to).error());
    auto comparing = diff_subtree(from.value(), to.value(), *path, sink, filter_flags);
    if (auto compared = co_await std::move(comparing); !compared) co_return compared;
    auto renaming = report_case_renames(from.value(), to.value(), path, sink, filter_flags);
    co_return co_await std::move(renaming);
}

StateTask<void> diff_subtree(NodeChangeState from, NodeChangeState to, RelativePath path, ChangeSink& sink,
                             std::uint16_t filter_flags) {
    if (to.repository->filter()->emit_excludes(path, true, filter_flags)) {
        DRAV_LOG_DEBUG("drav_revision::state::diff", "Excluded by filter: " + std::string(path.as_str()));
        co_return StateResult<void>{};
    }
    auto comparing = diff_subtree_node(path, path, std::move(from), std::move(to), sink, filter_flags);
    co_return co_await std::move(comparing);
}

StateTask<std::vector<NodeChange>> diff_collect(RepositoryRef from_repository, std::shared_ptr<State> from_state,
                                                RepositoryRef to_repository, std::shared_ptr<State> to_state,
                                                std::optional<RelativePath> path, std::uint16_t filter_flags) {
    std::vector<NodeChange> changes;
    ChangeSink sink(changes);
    auto comparing = diff(std::move(from_repository), std::move(from_state), std::move(to_repository),
                          std::move(to_state), std::move(path), sink, filter_flags);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return Err(std::move(compared).error());
    detect_and_coalesce_moves(changes);
    change::sort_by_path(changes);
    co_return changes;
}

}  // namespace drav_revision::state
