// State verification: the store, the tree (one task per directory whose children are
// checked), the name-case clashes, and the healed state stored as the staged state.
#include "drav_revision/repository/verify.h"

#include <cstdio>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/name_case.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/maintenance/store_maintenance.h"

namespace drav_revision::repository::verify {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using state::State;

namespace {

constexpr const char* kTarget = "drav_revision::repository::verify";
using Out = drav_base::Result<void, RepositoryError>;
using VerifyTasks = rt::JoinSet<Out>;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

struct Tree {
    std::shared_ptr<RepositoryContext> repository;
    std::shared_ptr<State> state;
    bool has_staged = false;
};

rt::Task<Out> verify_node_and_siblings(Tree tree, std::uint32_t first, std::uint32_t parent);

// One node: its block, its parent link, its marks, its name hash; a task for its children.
rt::Task<drav_base::Result<std::uint32_t, RepositoryError>> verify_node_single(const Tree& tree, std::uint32_t index,
                                                                               std::optional<std::uint32_t> parent,
                                                                               node::NodeWalk* walk,
                                                                               VerifyTasks& tasks) {
    using Sibling = drav_base::Result<std::uint32_t, RepositoryError>;
    auto loading = tree.state->block_with_nametable(tree.repository, node::block_of(index));
    auto block = co_await std::move(loading);
    if (!block) co_return Sibling(Err(drav_error_set::forward_error<RepositoryError>(std::move(block).error(), "Failed to deserialize repository state")));
    const std::uint32_t slot = node::slot_of(index);
    const Node record = block.value()->node(slot);
    if (parent && walk) {
        if (auto step = node::walk_step(record, index, *parent, *walk); !step) {
            co_return Sibling(Err(drav_error_set::forward_error<RepositoryError>(std::move(step).error(), "Invalid node hierarchy in revision state")));
        }
    }
    if (!tree.has_staged) {
        const NodeFlags flags = record.node_flags();
        const char* mark = flags.contains(NodeFlags::StagedDelete) ? "has deleted flag"
                           : flags.contains(NodeFlags::Discarded)  ? "is discarded"
                           : flags.contains(NodeFlags::Staged)     ? "has staged flag"
                                                                   : nullptr;
        if (mark) {
            auto pathing = tree.state->node_path(tree.repository, index);
            auto path = co_await std::move(pathing);
            if (path) {
                co_return Sibling(Err(RepositoryError::internal(
                    "Repository verification failed: Block " + std::to_string(node::block_of(index)) + " node " +
                    std::to_string(slot) + " " + mark + ": " + path.value() + " 0x" + hex(record.flags) + ")")));
            }
        }
    }
    if (index != 0) {
        auto name = block.value()->node_name_ref(slot);
        if (!name) co_return Sibling(Err(drav_error_set::forward_error<RepositoryError>(std::move(name).error(), "Failed to get node name")));
        const std::string text(name.value().str());
        name.value().release();
        const std::uint64_t computed = drav_storage::hash::hash_string(text);
        if (computed != record.name_hash) {
            co_return Sibling(Err(RepositoryError::internal(
                "Repository verification failed: Block " + std::to_string(node::block_of(index)) + " node " +
                std::to_string(slot) + " has invalid name hash for name: " + text + " hash is " + hex(computed) +
                " found " + hex(record.name_hash))));
        }
    }
    if (record.is_directory() && node::is_link_to_node(record.child)) {
        tasks.spawn(rt::ObservedTask<Out>(verify_node_and_siblings(tree, record.child, index)));
    }
    co_return Sibling(record.sibling);
}

// Waits for every task; the first error (the run's own, then the tasks') wins.
rt::Task<Out> join_all(VerifyTasks& tasks, std::optional<RepositoryError> first) {
    while (auto finished = co_await tasks.join_next()) {
        std::optional<Out> outcome;
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception& e) {
            outcome.emplace(Err(RepositoryError::internal(std::string("Repository verification failed: Task failure: ") +
                                                          e.what())));
        }
        if (!*outcome && !first) first = std::move(*outcome).error();
    }
    if (first) co_return Out(Err(std::move(*first)));
    co_return Out();
}

rt::Task<Out> verify_node_and_siblings(Tree tree, std::uint32_t first, std::uint32_t parent) {
    VerifyTasks tasks;
    node::NodeWalk walk = node::NodeWalk::start(parent);
    std::optional<RepositoryError> error;
    std::uint32_t current = first;
    while (node::is_link_to_node(current)) {
        auto checking = verify_node_single(tree, current, parent, &walk, tasks);
        auto checked = co_await std::move(checking);
        if (!checked) {
            error = std::move(checked).error();
            break;
        }
        current = checked.value();
    }
    auto joining = join_all(tasks, std::move(error));
    co_return co_await std::move(joining);
}

}  // namespace

rt::Task<Out> verify(std::optional<util::path::RelativePath> path, std::shared_ptr<RepositoryContext> repository,
                     bool heal) {
    interface::send_event(interface::Event::make(DRAV_EVENT_VERIFY_START, DravRepositoryVerifyStartEventData{0}));

    // 2. The store, with its compaction stopped for good.
    DRAV_LOG_DEBUG(kTarget, "Verifying local immutable store");
    auto maintenance = repository->immutable_handle()->maintenance;
    using StoreOutcome = std::optional<std::string>;
    auto verifying = util::fs::on_blocking_pool(
        [maintenance, heal]() -> StoreOutcome {
            if (!maintenance) return std::nullopt;
            maintenance->compact_stop();
            auto status = maintenance->verify(heal);
            if (!status.ok()) return status.error().display();
            return std::nullopt;
        },
        StoreOutcome("the blocking task failed"));
    if (auto failure = co_await std::move(verifying)) {
        co_return Out(Err(RepositoryError::internal_with_context(drav_error_set::StringError{*failure},
                                                                 "Repository verification failed: Store failure")));
    }

    // 3. The verified state: the staged one, else the current one.
    DRAV_LOG_DEBUG(kTarget, "Verifying anchored states");
    auto loading = State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(loaded).error(), "Failed to deserialize repository state")));
    state::CurrentAndStaged states = std::move(loaded).value();
    Tree tree{repository, states.staged ? states.staged : states.current, states.staged != nullptr};

    // 4. The start node.
    std::uint32_t start = 0;
    if (path && !path->is_root()) {
        auto finding = tree.state->find_node_link(repository, std::string(path->as_str()));
        auto found = co_await std::move(finding);
        if (!found) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(found).error(), "Invalid repository path")));
        if (found.value().node == node::INVALID) co_return Out(Err(RepositoryError::internal("Invalid repository path")));
        start = found.value().node;
    }

    // 5. The tree below the start node (its own parent link and its siblings are not checked).
    {
        VerifyTasks tasks;
        std::optional<RepositoryError> error;
        auto checking = verify_node_single(tree, start, std::nullopt, nullptr, tasks);
        auto checked = co_await std::move(checking);
        if (!checked) error = std::move(checked).error();
        auto joining = join_all(tasks, std::move(error));
        auto joined = co_await std::move(joining);
        if (!joined) co_return joined;
    }

    // 6. Name-case clashes.
    auto unifying = state::verify_node_name_case_impl(repository, tree.state, start);
    auto unified = co_await std::move(unifying);
    if (!unified) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(unified).error(), "Nodes have same name with only case variations")));
    }

    // 7-8. A changed state becomes the staged state when the call may write.
    DravRepositoryVerifyEndEventData end{};
    if (tree.state->is_dirty() && repository->has_write_token()) {
        DRAV_LOG_INFO(kTarget, "Serializing healed state as new staged state");
        tree.state->set_parent_self(states.current->revision());
        tree.state->set_revision_number(0);
        if (!tree.has_staged) {
            tree.state->set_parent_other(Hash());
            tree.state->set_metadata_hash(Hash());
        }
        auto writing = tree.state->serialize(repository);
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(written).error(), "Failed to serialize new healed staged state")));
        auto storing = anchor::store_staged_anchor(*repository->working_copy(), written.value());
        auto stored = co_await std::move(storing);
        if (!stored) co_return Out(Err(drav_error_set::forward_error<RepositoryError>(std::move(stored).error(), "Failed to store healed staged anchor")));
        std::copy(written.value().bytes.begin(), written.value().bytes.end(), end.staged);
    }
    interface::send_event(interface::Event::make(DRAV_EVENT_VERIFY_END, end));
    co_return Out();
}

}  // namespace drav_revision::repository::verify
