// Realizing a state: the changes from the working directory's state to the target, narrowed
// to the root paths asked for, checked against the disk, then applied.
#include <algorithm>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::fs {

using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";

void send_count_event(std::uint32_t kind, std::uint64_t count) {
    // Without an execution context the count is dropped silently, so the functions below can run
    // outside a call.
    if (!interface::try_execution_context()) return;
    interface::send_event(interface::Event::make(kind, count));
}

// The node ids of the target state that the root paths name. Following the paths' file
// dependencies needs dependency tables, which states of this repository do not carry yet.
SyncTask<std::unordered_set<std::uint32_t>> inclusion_set(const RepositoryRef& repository,
                                                          const std::shared_ptr<State>& target,
                                                          const SyncOptions& options) {
    send_count_event(135, options.root_paths.size());
    std::unordered_set<std::uint32_t> included;
    for (const std::string& root : options.root_paths) {
        auto looking = target->find_relative_node_link(repository, root, 0);
        auto looked = co_await std::move(looking);
        // A failed lookup and a lookup that ends on no node are treated alike: one bad root path
        // fails the whole set and is the path named in the error, instead of being skipped.
        if (!looked || !node::is_link_to_node(looked.value().node)) {
            SyncError error(kinds::InvalidArguments{root});
            error.push_trace(drav_error_set::Location::at(std::source_location::current(),
                                                          "Failed to resolve dependency set"));
            co_return Err(std::move(error));
        }
        // Only the named node's own id goes in, not those of the entries below it.
        included.insert(looked.value().node);
    }
    // This can be lower than the count sent on entry, since the set merges roots that name the
    // same node: three roots, two of them on one node, send 3 and then 2.
    send_count_event(137, included.size());
    co_return included;
}

}  // namespace

SyncTask<void> realize_state(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> current,
                             std::shared_ptr<State> target, SyncOptions options, ProgressRef progress) {
    std::vector<NodeChange> changes;
    if (options.working_directory) {
        DRAV_LOG_INFO(kTarget, "Calculating deltas from filesystem -> " + std::to_string(target->revision_number()));
        auto scanning = operation->changes_from_filesystem_to_state(repository, target, current, RelativePath(), 0, 0,
                                                                    options.diff_flags | 1);
        auto scanned = co_await std::move(scanning);
        if (!scanned)
            co_return Err(drav_error_set::forward_error<SyncError>(std::move(scanned).error(),
                                    "Failed to calculate delta changes between file system and target state"));
        changes = std::move(scanned.value());
        // The scan describes how the disk differs from the target, so the list is turned round to
        // give what must be done to the disk: a file found only on disk is scanned as an addition
        // and has to become a deletion.
        change::reverse(changes);
    } else {
        DRAV_LOG_INFO(kTarget, "Calculating deltas " + std::to_string(current->revision_number()) + " -> " +
                                   std::to_string(target->revision_number()));
        auto diffing = state::diff_collect(repository, current, repository, target, std::nullopt,
                                           options.diff_flags | state::kRefuseInvalidNames);
        auto diffed = co_await std::move(diffing);
        if (!diffed)
            co_return Err(drav_error_set::forward_error<SyncError>(std::move(diffed).error(), "Failed to calculate delta changes between states"));
        changes = std::move(diffed.value());
    }
    // No root paths means no narrowing: the full list goes on.
    if (!options.root_paths.empty()) {
        auto resolving = inclusion_set(repository, target, options);
        auto included = co_await std::move(resolving);
        if (!included) co_return Err(std::move(included).error());
        const std::size_t before = changes.size();
        // Ids must match exactly. With {7} in the set, a change that writes node 9 is erased even
        // when 9 lies in folder 7.
        std::erase_if(changes, [&](const NodeChange& change) {
            const std::uint32_t node = change.action == FileAction::Delete ? change.from.node : change.to.node;
            return !included.value().contains(node);
        });
        DRAV_LOG_INFO(kTarget, "Dependency filter: " + std::to_string(changes.size()) + " of " +
                                   std::to_string(before) + " changes in inclusion set");
    }
    // The context may be null; both flags are then false, so the checks run and the files are
    // written.
    auto call = interface::try_execution_context();
    const bool force = call && call->options().force != 0;
    const bool state_only = call && call->options().realize_flag != 0;
    if (!progress) progress = std::make_shared<SyncProgress>();
    // From here on, use the two shared objects: `changes` and `options` have been moved from.
    auto list = std::make_shared<const std::vector<NodeChange>>(std::move(changes));
    auto shared_options = std::make_shared<const SyncOptions>(std::move(options));
    // A list built from the disk already counts the user's edits as differences to undo, so
    // checking it for local modifications would refuse the very changes asked for. `force` skips
    // the same check.
    if (!list->empty() && !force && !shared_options->working_directory) {
        DRAV_LOG_INFO(kTarget, "Verifying " + std::to_string(list->size()) + " changes with local file system");
        auto verifying = verify_filesystem_for_changes(list, repository, operation, current, shared_options);
        auto verified = co_await std::move(verifying);
        if (!verified) co_return Err(std::move(verified).error());
        // The checks may have dropped changes, even all of them, so the tests for an empty list
        // below must read this new list.
        list = std::move(verified.value());
    }
    // The callback is optional and comes after narrowing and checking, so a refused or emptied
    // list never triggers it. If it fails, its error is returned before realize_changes is called.
    if (shared_options->before_writes && !list->empty() && !state_only) {
        auto announcing = shared_options->before_writes();
        if (auto announced = co_await std::move(announcing); !announced) co_return announced;
    }
    auto applying = realize_changes(nullptr, repository, operation, list, progress, state_only, false);
    auto applied = co_await std::move(applying);
    // An empty list still goes through realize_changes, but like a state-only run it returns here,
    // without the flush below.
    if (!applied || list->empty() || state_only) co_return applied;
    // The callers name the target in their anchors next (a clone, a sync, a branch reset): the
    // files written must be on the disk first, or a power cut after the call returned leaves a
    // tree that status takes for the user's deletions and edits, which the next commit stores.
    auto keeping = make_working_tree_durable(std::move(repository));
    // A failure here becomes the result of the whole call, although the changes have already been
    // applied.
    co_return co_await std::move(keeping);
}

}  // namespace drav_revision::fs
