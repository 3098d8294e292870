// Discarding nodes without unlinking them: a node and, when asked, its subtree are visited
// children first, one task per child, and their slots freed when asked. The commit removes
// the nodes staged for deletion this way.
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Counts a node, and with recurse its whole subtree, as a pair: files and links in the first
// number, everything else in the second. Each call waits for its children's tasks and adds up
// their pairs before it hands its own node to the visitor, and only then discards the slot. An
// error on the way ends the call before that point, so this node is neither visited nor discarded,
// though descendants may already have been.
StateTask<Counts> node_discard_nopatch(std::shared_ptr<State> state, RepositoryRef repository, std::uint32_t index,
                                       bool recurse, bool discard, std::shared_ptr<const DiscardVisitor> visitor) {
    using Out = StateResult<Counts>;
    auto loading = state->block(repository, node::block_of(index));
    auto block = co_await std::move(loading);
    if (!block) co_return Out(Err(std::move(block).error()));
    const Node record = block.value()->node(node::slot_of(index));
    Counts counts{0, 0};
    if (recurse && record.is_directory()) {
        rt::JoinSet<StateResult<Counts>> children;
        node::NodeWalk walk = node::NodeWalk::start(index);
        std::uint32_t child = record.child;
        while (node::is_link_to_node(child)) {
            auto reading = state->node(repository, child);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(std::move(read).error()));
            if (auto step = node::walk_step(read.value(), child, index, walk); !step) co_return Out(Err(std::move(step).error()));
            children.spawn(rt::ObservedTask<StateResult<Counts>>(
                node_discard_nopatch(state, repository, child, recurse, discard, visitor)));
            // The sibling comes from the record read before the spawn, as the child's task may
            // already have discarded its slot.
            child = read.value().sibling;
        }
        bool join_failed = false;
        while (auto finished = co_await children.join_next()) {
            std::optional<StateResult<Counts>> outcome;
            try {
                outcome.emplace(finished->get());
            } catch (const std::exception&) {
                // A task that threw is only noted, so the remaining children are still joined; a
                // returned error ends the loop at once.
                join_failed = true;
                continue;
            }
            if (!*outcome) co_return Out(Err(std::move(*outcome).error()));
            // Two files and an empty subdirectory return (1,0), (1,0) and (0,1), summing to (2,1);
            // this directory then makes it (2,2).
            counts.first += outcome->value().first;
            counts.second += outcome->value().second;
        }
        if (join_failed) {
            co_return Out(Err(StateErrors::internal_with_context(drav_error_set::StringError{"a child task ended abnormally"},
                                                                 "Discard node task")));
        }
    }
    (*visitor)(index, record);
    if (discard) {
        bool newly;
        {
            // The inner scope ends the writer before block_modified receives the same block.
            auto writer = block.value()->write();
            writer.discard_node(node::block_of(index), node::slot_of(index));
            newly = !writer.set_modified();
        }
        if (newly) state->block_modified(block.value(), node::block_of(index));
        state->mark_dirty();
    }
    if (record.is_file() || record.is_link()) {
        ++counts.first;
    } else {
        ++counts.second;
    }
    co_return Out(counts);
}

}  // namespace drav_revision::state
