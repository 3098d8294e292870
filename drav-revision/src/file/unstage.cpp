// Unstaging user paths: each path unstaged by its own task with progress reported once a
// second, then the staged additions of links taken out of their parents, and last the reduced
// staged state stored, the staged anchor cleared because nothing staged or dirty remains, or
// nothing written because nothing changed.
#include "drav_revision/file/unstage.h"

#include <mutex>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/link/tracked.h"

namespace drav_revision::file::unstage {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using state::State;

namespace {

constexpr const char* kTarget = "drav_revision::file::unstage";

// Sends the counters once a second while a path is unstaged. `stop` waits until no tick is
// being sent, so that nothing the ticker sends can follow what the caller sends next.
class Ticker {
public:
    // The task gets its own pointer to the shared block, not to this object. Its first send comes
    // a full second after construction, so a path that finishes sooner produces no tick from here.
    explicit Ticker(std::shared_ptr<UnstageCounts> counts) : shared_(std::make_shared<Shared>()) {
        shared_->counts = std::move(counts);
        task_ = rt::runtime()->spawn(run(shared_));
    }
    // Stops the ticking when the caller leaves early, by an exception for example. After an
    // explicit `stop` it runs a second time, which merely sets the same flag and aborts the same
    // task again.
    ~Ticker() { stop(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    void stop() {
        {
            // A tick in the middle of sending holds this mutex, so taking it waits for that send
            // to finish. A tick that gets the mutex afterwards finds `stopped` set and returns
            // without sending.
            std::lock_guard guard(shared_->mutex);
            shared_->stopped = true;
        }
        // The flag alone already keeps later ticks silent; the abort spares the task from sleeping
        // out the rest of its second. It comes after the lock is released.
        task_.abort();
    }

private:
    // Owned jointly by the Ticker and its task: a task that wakes up after the Ticker is destroyed
    // still finds a live mutex, flag and counters.
    struct Shared {
        std::mutex mutex;
        bool stopped = false;
        std::shared_ptr<UnstageCounts> counts;
    };
    static rt::Task<void> run(std::shared_ptr<Shared> shared) {
        for (;;) {
            co_await rt::sleep_for(std::chrono::seconds(1));
            // Taken after the sleep and released at the end of each turn, so the mutex is never
            // held across a suspension. A coroutine may resume on another thread, and a std::mutex
            // must be unlocked by the thread that locked it. It stays held during the send, which
            // is what `stop` relies on.
            std::lock_guard guard(shared->mutex);
            if (shared->stopped) co_return;
            interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_PROGRESS, shared->counts->event_data()));
        }
    }
    std::shared_ptr<Shared> shared_;
    rt::JoinHandle<void> task_;
};

// Used for log text, so a repository without a working tree yields a placeholder here instead of
// an error; `unstage_path` makes its own check of the root right after logging.
std::string root_text(const RepositoryRef& repository) {
    const auto root = repository->require_path();
    return root ? root.value().string() : std::string("<unset>");
}

// One path: found on disk with the spelling the disk has, filtered, then unstaged.
UnstageTask<void> unstage_path(UnstageRun run, RelativePath path) {
    using Out = UnstageResult<void>;
    DRAV_LOG_DEBUG(kTarget, "Unstaging path: " + root_text(run.repository) + "/" + std::string(path.as_str()));
    const auto root = run.repository->require_path();
    if (!root) co_return Out(Err(UnstageError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    if (path.is_root()) {
        // The root taken as a single node, without what lies below it, leaves nothing to do and
        // counts as success.
        if (run.options.single_node) co_return Out();
        DRAV_LOG_DEBUG(kTarget, "Unstaging the repository from root");
        // The root has no name to look up, so the walk starts directly at node index 0. Every
        // other path goes through `unstage_node` with its last component as the name.
        auto walking = unstage_directory(run, 0, path);
        co_return co_await std::move(walking);
    }
    auto naming = unstage_node(run, std::string(path.name()), path);
    co_return co_await std::move(naming);
}

// Works through the nodes that the path tasks collected, grouped by repository. Removal waits
// until every path has finished, so no child chain is cut while a task may still be walking it.
// `take` hands the lists over, and each is moved on to `discard_nodes_for_repository`.
UnstageTask<void> discard_nodes(const UnstageRun& run) {
    using Out = UnstageResult<void>;
    for (auto& [repository, nodes] : run.discard->take()) {
        RepositoryRef holder = run.repository;
        std::shared_ptr<State> state = run.staged;
        // Node indices mean something only within one state, so each list has to be paired with
        // the repository and state it came from: the call's own staged state, or the linked state
        // held by the tracker.
        if (repository != run.repository->id()) {
            // Links added inside a linked repository leave the linked state the call changed.
            auto tracked = run.links->find_link_context(repository);
            if (!tracked) continue;
            auto linking = run.repository->to_link_context(repository);
            holder = std::dynamic_pointer_cast<repository::RepositoryContext>(co_await std::move(linking));
            // The cast gives null when the link context is not a full repository context. The call
            // then fails, because going on would dereference a null repository.
            if (!holder) co_return Out(Err(UnstageError::internal("Failed to discard node")));
            state = tracked->state;
        }
        auto discarding = discard_nodes_for_repository(holder, state, std::move(nodes));
        auto discarded = co_await std::move(discarding);
        if (!discarded) co_return Out(Err(std::move(discarded).error()));
    }
    co_return Out();
}

// The longest result, "0xffff", needs seven bytes with its terminator, so the buffer has room to
// spare. A zero value prints as "0", without the prefix.
std::string flags_text(std::uint16_t flags) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", flags);
    return text;
}

}  // namespace

// Removes each node in two steps: its neighbour or parent is pointed past it, then its own slot is
// discarded. With the chain 5, 7, 9, removing 7 sets the sibling of 5 to 9, while removing 5 sets
// the parent's child to 7. Records are read anew for each index, so removing 5 and then 7 works:
// by then 7 is the first child, and the parent's child becomes 9.
UnstageTask<void> discard_nodes_for_repository(RepositoryRef repository, std::shared_ptr<State> state,
                                               std::vector<std::uint32_t> nodes) {
    using Out = UnstageResult<void>;
    DRAV_LOG_DEBUG(kTarget, "Discarding " + std::to_string(nodes.size()) + " nodes in repository " +
                                repository->id().to_string());
    for (std::uint32_t index : nodes) {
        DRAV_LOG_DEBUG(kTarget, "Discarding node " + std::to_string(index) + " patch");
        auto reading = state->node(repository, index);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(read).error(), "Failed to discard node")));
        const Node record = read.value();
        auto parent_reading = state->node(repository, record.parent);
        auto parent_read = co_await std::move(parent_reading);
        if (!parent_read) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(parent_read).error(), "Failed to discard node")));
        // The node leaves its parent's child chain: either as the first child or through its
        // predecessor's sibling index.
        std::uint32_t holder = record.parent;
        // For a first child the record to patch is the parent itself, through its `child` field.
        // Otherwise it is the preceding sibling, which the loop below has to find because the
        // chain links forward only.
        bool first = parent_read.value().child == index;
        std::string chain;
        if (!first) {
            holder = node::INVALID;
            node::NodeWalk walk = node::NodeWalk::start(record.parent);
            // Looks for the member whose sibling is `index`. The walk also ends at the end of the
            // chain or at a step that `walk_step` rejects; in both cases `holder` stays INVALID
            // and the error below is raised. The member indices are gathered for that message.
            for (std::uint32_t member = parent_read.value().child; node::is_link_to_node(member);) {
                chain += (chain.empty() ? "" : ", ") + std::to_string(member);
                auto member_reading = state->node(repository, member);
                auto member_read = co_await std::move(member_reading);
                if (!member_read) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(member_read).error(), "Failed to discard node")));
                if (auto step = node::walk_step(member_read.value(), member, record.parent, walk); !step) break;
                if (member_read.value().sibling == index) {
                    holder = member;
                    break;
                }
                member = member_read.value().sibling;
            }
        }
        // Raised before anything is changed for this node, though nodes earlier in the list are
        // already unlinked in memory. `unstage` returns on this error before it serializes the
        // staged state or moves the anchor.
        if (holder == node::INVALID) {
            co_return Out(Err(UnstageError::internal_with_context(
                drav_error_set::StringError{"Discard hierarchy broken: node " + std::to_string(index) + " (parent=" +
                                            std::to_string(record.parent) + ", sibling_in_node=" +
                                            std::to_string(record.sibling) + ", flags=" + flags_text(record.flags) +
                                            ") not in parent.child chain (observed: [" + chain + "])"},
                "Failed to discard node")));
        }
        auto loading = state->block(repository, node::block_of(holder));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(loaded).error(), "Failed to discard node")));
        bool newly;
        {
            // The inner scope ends this write access before the block is reported as modified and
            // before the node's own block is loaded, which may be the very same block.
            auto writer = loaded.value()->write();
            Node& n = writer.node(node::slot_of(holder));
            if (first) n.child = record.sibling;
            else n.sibling = record.sibling;
            // `set_modified` tells whether the block was modified already, so the state is
            // informed on the first change alone. When holder and node share a block that was
            // unmodified, the patch gives true here and the discard below gives false.
            newly = !writer.set_modified();
        }
        if (newly) state->block_modified(loaded.value(), node::block_of(holder));
        DRAV_LOG_DEBUG(kTarget, "Discarded node " + std::to_string(index) + " with patching");
        // The slot is given up last, once the chain no longer leads to it. In the other order, a
        // failure to load the holder's block would leave a chain pointing at a discarded node.
        auto own_loading = state->block(repository, node::block_of(index));
        auto own = co_await std::move(own_loading);
        if (!own) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(own).error(), "Failed to discard node")));
        {
            auto writer = own.value()->write();
            writer.discard_node(node::block_of(index), node::slot_of(index));
            newly = !writer.set_modified();
        }
        if (newly) state->block_modified(own.value(), node::block_of(index));
        state->mark_dirty();
    }
    co_return Out();
}

// Edits the staged state in memory path by path and settles at the end what is stored. A path that
// fails ends the call before the staged state is serialized or the anchor is touched.
UnstageTask<void> unstage(RepositoryRef repository, std::vector<std::string> user_paths, UnstageOptions options) {
    using Out = UnstageResult<void>;
    const auto working_copy = repository->working_copy();
    if (!working_copy) co_return Out(Err(UnstageError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto anchoring = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(anchoring);
    if (!anchored) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(anchored).error(), "Failed to deserialize current revision anchor")));
    auto staged_anchoring = anchor::load_staged_revision(*working_copy);
    auto staged_anchor = co_await std::move(staged_anchoring);
    // An anchor that was never set and one cleared with a default Hash, as the end of this
    // function does, mean the same. The call then succeeds without sending a start or end event.
    if (!staged_anchor || !staged_anchor.value() || *staged_anchor.value() == Hash()) {
        DRAV_LOG_DEBUG(kTarget, "No staged state when unstaging, nothing to do");
        co_return Out();
    }
    const Hash current_hash = anchored.value().state;
    const Hash staged_hash = *staged_anchor.value();
    auto current_loading = State::deserialize(repository, current_hash);
    auto current = co_await std::move(current_loading);
    if (!current) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(current).error(), "Failed to deserialize revision state " + current_hash.to_string())));
    auto staged_loading = State::deserialize(repository, staged_hash);
    auto staged = co_await std::move(staged_loading);
    if (!staged) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(staged).error(), "Failed to deserialize revision state " + staged_hash.to_string())));

    // Sent once both states are loaded, so a failure up to here produces no start event. The
    // number includes paths that are later ignored as invalid.
    interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_START, DravFileUnstageStartEventData{user_paths.size()}));
    // Each path's task receives a copy of `run`, but the discard map, the counters and the link
    // tracker are held by shared pointer, so what the tasks collect is visible here afterwards.
    UnstageRun run{repository, current.value(), staged.value(), std::make_shared<DiscardMap>(),
                   std::make_shared<UnstageCounts>(), options, link::LinkTracker::make(), RelativePath(), 0};
    // During a merge, cherry-pick or revert the staged state also records the pending operation.
    // `unstaged_all` therefore stays false and the anchor is not cleared, even if no staged node
    // remains.
    const bool merge = run.staged->is_merge_or_cherry_pick_or_revert();
    bool unstaged_all = false;

    for (const std::string& user_path : user_paths) {
        const auto root = repository->require_path();
        if (!root) co_return Out(Err(UnstageError(kinds::InvalidArguments{"repository context has no working-tree path"})));
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
        if (!relative) {
            // An invalid path is reported and skipped while the remaining paths go on. A failure
            // while unstaging a valid path, in contrast, ends the whole call.
            interface::send_path_ignored(user_path);
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + user_path);
            continue;
        }
        // Naming the root spares the search for staged children below, but it does not settle the
        // matter: the check for dirty nodes can still turn this back to false.
        if (!merge && relative.value().is_root()) unstaged_all = true;
        DRAV_LOG_DEBUG(kTarget, "User path [" + user_path + "] transformed to relative path [" +
                                    std::string(relative.value().as_str()) + "] in repository " + root.value().string());
        DRAV_LOG_DEBUG(kTarget, std::string("Unstage options: UnstageOptions { single_node: ") +
                                    (options.single_node ? "true" : "false") + " }");
        // The first tick comes at once, the next ones every second while the path runs.
        interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_PROGRESS, run.counts->event_data()));
        Ticker ticker(run.counts);
        rt::JoinSet<UnstageResult<void>> tasks;
        tasks.spawn(rt::ObservedTask<UnstageResult<void>>(unstage_path(run, relative.value())));
        std::optional<UnstageError> failure;
        // Paths run one after another, as this loop drains the set before the next path begins. An
        // error or exception is kept, not returned at once, so that the ticker is stopped first;
        // the first failure wins.
        while (auto finished = co_await tasks.join_next()) {
            try {
                auto outcome = finished->get();
                if (!outcome && !failure) failure = std::move(outcome).error();
            } catch (const std::exception& e) {
                if (!failure) failure = UnstageError::internal("Recursion task failed");
            }
        }
        ticker.stop();
        if (failure) co_return Out(Err(std::move(*failure)));
    }

    bool cleared = false;
    if (!merge) {
        if (!unstaged_all) {
            auto staged_asking = run.staged->node_has_staged_children(repository, 0);
            auto staged_children = co_await std::move(staged_asking);
            if (!staged_children) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(staged_children).error(), "Failed to find subnode")));
            auto dirty_asking = run.staged->node_has_dirty_children(repository, 0);
            auto dirty_children = co_await std::move(dirty_asking);
            if (!dirty_children) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(dirty_children).error(), "Failed to find subnode")));
            unstaged_all = !staged_children.value() && !dirty_children.value();
        }
        if (unstaged_all) {
            // Asked here for the case of a root path, which skipped the questions above. Dirty
            // marks live in the staged state too, so clearing the anchor while some remain would
            // lose them.
            auto dirty_asking = run.staged->node_has_dirty_children(repository, 0);
            auto dirty_children = co_await std::move(dirty_asking);
            if (!dirty_children) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(dirty_children).error(), "Failed to find subnode")));
            if (dirty_children.value()) {
                DRAV_LOG_DEBUG(kTarget, "Dirty nodes remain, preserving staged anchor");
                unstaged_all = false;
            } else {
                DRAV_LOG_DEBUG(kTarget, "Unstaged all, clean by removing staged state anchor");
                auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
                auto cleared_anchor = co_await std::move(clearing);
                if (cleared_anchor) {
                    cleared = true;
                } else {
                    // Failing to clear the anchor does not fail the call. With `unstaged_all` back
                    // at false, the reduced state is stored below, provided something was counted
                    // as unstaged.
                    DRAV_LOG_WARN(kTarget, "Failed to clear the staged anchor, storing the unstaged state instead");
                    unstaged_all = false;
                }
            }
        }
    }
    // With the anchor cleared, the staged state will not be stored, so its chains need no repair.
    // Otherwise the discards must come before the link updates and the serialization, which write
    // out the states they change.
    if (!cleared) {
        auto discarding = discard_nodes(run);
        auto discarded = co_await std::move(discarding);
        if (!discarded) co_return Out(Err(std::move(discarded).error()));
    }
    if (!run.links->has_modifications()) {
        DRAV_LOG_DEBUG(kTarget, "No link modifications detected, skipping link unstage updates");
    } else {
        // Runs before the staged state is serialized, because the updated links are recorded in
        // that state and would otherwise be missing from what is stored.
        auto relinking = link::process_link_updates(repository, run.staged, run.links);
        auto relinked = co_await std::move(relinking);
        if (!relinked) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(relinked).error(), "Failed to unstage link nodes")));
    }
    const DravFileUnstageCountData counts = run.counts->event_data();
    // Sent before anything is serialized, so a listener sees the end event first and the new
    // state's address after it, and a storage error can still follow.
    interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_END, counts));
    if (counts.total != 0 && !unstaged_all) {
        run.staged->mark_dirty();
        auto writing = run.staged->serialize(repository);
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(written).error(), "Failed to serialize staged revision state")));
        // The anchor moves once the state it names has been stored. If serializing fails, it still
        // names the previous staged state.
        auto storing = anchor::store_staged_anchor(*working_copy, written.value());
        auto stored = co_await std::move(storing);
        if (!stored) co_return Out(Err(drav_error_set::forward_error<UnstageError>(std::move(stored).error(), "Failed to serialize staged anchor")));
        DravFileUnstageAnchorEventData event{};
        const drav_base::Context id = repository->id();
        std::copy(id.bytes.begin(), id.bytes.end(), event.repository);
        std::copy(written.value().bytes.begin(), written.value().bytes.end(), event.staged);
        interface::send_event(interface::Event::make(DRAV_EVENT_UNSTAGE_STATE, event));
    } else {
        DRAV_LOG_DEBUG(kTarget, "Nothing unstaged or nothing remains staged, not serializing new staged state and anchor");
    }
    co_return Out();
}

}  // namespace drav_revision::file::unstage
