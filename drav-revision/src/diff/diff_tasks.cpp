// The diff tasks: one walker per path for revision diffs, each forwarding what its state diff
// sends into the caller's channel; one scan task per path for working-tree diffs. Failures
// never cancel siblings: the error a task returned wins over a task that ended abnormally,
// and among errors of one kind the last to arrive wins.
#include "drav_revision/diff/diff_tasks.h"

#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::diff {

namespace rt = drav_base::runtime;
using change::NodeChange;
using drav_base::Err;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::diff";
using Void = drav_base::Result<void, DiffError>;
using Changes = drav_base::Result<std::vector<NodeChange>, DiffError>;

// The state diffs take "no path" for the whole tree, so the root path is turned into an empty
// optional.
std::optional<RelativePath> as_optional(const RelativePath& path) {
    if (path.is_root()) return std::nullopt;
    return path;
}

// The state diff inside a walker: the view filter only.
rt::Task<state::StateResult<void>> state_diff_task(state::RepositoryRef repository, std::shared_ptr<state::State> source,
                                                   std::shared_ptr<state::State> target,
                                                   std::optional<RelativePath> path, state::ChangeSender sender) {
    // The sink must stay in this frame while `running` uses it. The sender belongs to this task,
    // so the channel can close once the task is done with it.
    state::ChangeSink sink(sender);
    auto running = state::diff(repository, source, repository, target, std::move(path), sink, 2);
    co_return co_await std::move(running);
}

rt::Task<Void> walker(state::RepositoryRef repository, std::shared_ptr<state::State> source,
                      std::shared_ptr<state::State> target, DiffSender sender, RelativePath path) {
    // Each walker has a channel of its own, so it can tell the end of its state diff from the end
    // of its siblings', which share the outer sender. The bound limits how many changes wait here
    // when the caller reads slowly.
    auto [inner_sender, inner] = rt::make_channel<state::ChangeMessage>(256);
    auto handle = rt::spawn(rt::ObservedTask<state::StateResult<void>>(
        state_diff_task(repository, source, target, as_optional(path), std::move(inner_sender))));
    // The channel is emptied before the task is awaited. In the other order, a diff with more
    // changes than the channel holds would wait for room while this walker waited for the diff.
    for (;;) {
        auto receiving = inner.recv();
        std::optional<state::ChangeMessage> message = co_await std::move(receiving);
        if (!message) break;
        // A message can itself carry an error; that ends this walker, while its siblings go on.
        if (!*message) {
            co_return Void(Err(DiffError::internal_with_context(std::move(*message).error(), "calculating revision diff")));
        }
        // A failed send means the caller has dropped its receiver, so reading further changes
        // would serve nobody.
        auto sending = sender.send(DiffMessage(std::move(*message).value()));
        if (!co_await std::move(sending)) {
            co_return Void(Err(DiffError::internal_with_context(drav_error_set::StringError{"the receiver is gone"},
                                                                "revision diff receiver dropped")));
        }
    }
    // The end of the channel does not yet mean success: the diff may have returned an error or
    // thrown after its last message, and that shows only when the task is awaited.
    std::optional<state::StateResult<void>> outcome;
    try {
        outcome.emplace(co_await std::move(handle));
    } catch (const std::exception& e) {
        co_return Void(Err(DiffError::internal_with_context(drav_error_set::StringError{e.what()},
                                                            "revision diff walker task failed")));
    }
    if (!*outcome) {
        co_return Void(Err(DiffError::internal_with_context(std::move(*outcome).error(), "calculating revision diff")));
    }
    co_return Void();
}

// Returns the changes of one path as a complete list, unlike walker, which streams them. The
// caller joins the lists of several paths.
rt::Task<Changes> filesystem_task(state::RepositoryRef repository, std::shared_ptr<state::State> known,
                                  std::shared_ptr<state::State> other, RelativePath path) {
    if (path.is_root()) {
        DRAV_LOG_DEBUG(kTarget, "Calculating deltas against filesystem for full repository");
    } else {
        DRAV_LOG_DEBUG(kTarget, "Calculating deltas against filesystem path: " + std::string(path.as_str()));
    }
    auto scanning = state::diff_filesystem_ex(as_optional(path), repository, known, repository, other,
                                              std::make_shared<const std::vector<state::ScanLayer>>(), 3, false);
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
        co_return Changes(Err(DiffError::internal_with_context(std::move(scanned).error(), "calculating filesystem diff")));
    }
    std::vector<NodeChange> changes = std::move(scanned).value().changes;
    DRAV_LOG_DEBUG(kTarget, "Found " + std::to_string(changes.size()) + " file system changes");
    change::sort_by_path(changes);
    co_return Changes(std::move(changes));
}

}  // namespace

rt::Task<Void> diff_revision_paths(std::optional<std::vector<RelativePath>> paths, state::RepositoryRef repository,
                                   std::shared_ptr<state::State> source, std::shared_ptr<state::State> target,
                                   DiffSender sender) {
    // No list means the whole repository, expressed as the single root path. An empty list means
    // that nothing was selected and succeeds at once, so callers must keep the two apart.
    std::vector<RelativePath> list = paths ? std::move(*paths) : std::vector<RelativePath>{RelativePath()};
    if (list.empty()) co_return Void();
    rt::JoinSet<Void> walkers;
    for (RelativePath& path : list) {
        // Each walker gets a copy of the sender, and the original is given up right after this
        // loop. Otherwise the receiver would still see an open channel after the last walker had
        // finished and would wait without end.
        walkers.spawn(rt::ObservedTask<Void>(walker(repository, source, target, sender, std::move(path))));
    }
    { DiffSender dropped = std::move(sender); }
    std::optional<DiffError> task_error;
    std::optional<DiffError> join_error;
    // Joins the walkers to the last one even after an error, in the order they finish. A thrown
    // exception surfaces in get() and is kept apart from a returned error, so the choice between
    // them can be made after the loop.
    while (auto finished = co_await walkers.join_next()) {
        std::optional<Void> outcome;
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception& e) {
            join_error = DiffError::internal_with_context(drav_error_set::StringError{e.what()}, "revision diff task failed");
            continue;
        }
        if (!*outcome) task_error = std::move(*outcome).error();
    }
    if (task_error) co_return Void(Err(std::move(*task_error)));
    if (join_error) co_return Void(Err(std::move(*join_error)));
    co_return Void();
}

rt::Task<Changes> diff_filesystem_paths(std::optional<std::vector<RelativePath>> paths, state::RepositoryRef repository,
                                        std::shared_ptr<state::State> known, std::shared_ptr<state::State> other) {
    std::vector<RelativePath> list = paths ? std::move(*paths) : std::vector<RelativePath>{RelativePath()};
    if (list.empty()) co_return Changes(std::vector<NodeChange>{});
    rt::JoinSet<Changes> tasks;
    for (RelativePath& path : list) {
        // A path is worth scanning if the known state has it or the disk does. The state is asked
        // first, so a file deleted from disk is still scanned and can be reported as a deletion.
        auto finding = known->find_node_link(repository, std::string(path.as_str()));
        auto found = co_await std::move(finding);
        bool scan = found && found.value().node != 0 && found.value().node != node::INVALID;
        // Not in the known state: it may be a new file, so the disk decides. This is the one place
        // here that needs a working-tree root.
        if (!scan) {
            instance::WorkingCopy* wc = repository->working_copy();
            if (!wc || !wc->root) {
                co_return Changes(Err(DiffError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
            }
            struct stat metadata {};
            scan = drav_storage::local::path_status(path.to_absolute_path(*wc->root).c_str(), &metadata, true) == 0;
        }
        if (!scan) {
            // Found in neither place: the path is reported as ignored and the others are still
            // scanned, so a mistyped path does not fail the call.
            interface::send_path_ignored(path.as_str());
            DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: \"" + std::string(path.as_str()) + "\"");
            continue;
        }
        // The path is moved away here, after its last use in this iteration.
        tasks.spawn(rt::ObservedTask<Changes>(filesystem_task(repository, known, other, std::move(path))));
    }
    std::vector<NodeChange> all;
    std::optional<DiffError> task_error;
    std::optional<DiffError> join_error;
    while (auto finished = co_await tasks.join_next()) {
        std::optional<Changes> outcome;
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception& e) {
            join_error = DiffError::internal_with_context(drav_error_set::StringError{e.what()}, "filesystem diff task failed");
            continue;
        }
        if (!*outcome) {
            task_error = std::move(*outcome).error();
            continue;
        }
        // Lists are gathered as tasks finish, but they reach the caller only if no task failed;
        // one failure discards the partial result.
        for (NodeChange& c : outcome->value()) all.push_back(std::move(c));
    }
    if (task_error) co_return Changes(Err(std::move(*task_error)));
    if (join_error) co_return Changes(Err(std::move(*join_error)));
    // Each list is sorted already, but they were appended in order of completion: if the task for
    // "b" ends before the one for "a", its changes come first until this sort.
    change::sort_by_path(all);
    co_return Changes(std::move(all));
}

}  // namespace drav_revision::diff
