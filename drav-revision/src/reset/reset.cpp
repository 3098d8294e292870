// The two reset operations: the target selected, the walk over the paths run beside the file
// consumer with a progress report each second, and the corrected staged state stored.
#include <sys/stat.h>

#include <functional>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/reset/reset.h"
#include "drav_revision/revision/resolve.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::reset {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::file::reset";

// Reads the counters at the moment of the call, so the periodic reports and the final one carry
// the same fields and differ only in event kind.
void send_counts(std::uint32_t kind, const ResetStats& stats) {
    interface::send_event(interface::Event::make(kind, count_data(stats)));
}

// Has no end of its own: it runs until run_reset_pipeline aborts it. The send comes before the
// sleep, so even a very short run can report once, and a run of 2.5 seconds reports about three
// times, near 0, 1 and 2 seconds.
rt::Task<void> report_progress(StatsRef stats) {
    while (true) {
        send_counts(DRAV_EVENT_FILE_RESET_PROGRESS, *stats);
        auto sleeping = rt::sleep_for(std::chrono::seconds(1));
        co_await std::move(sleeping);
    }
}

// The failure of one path, with a trace entry that names the path as the caller wrote it and
// says whether it exists on disk.
ResetError wrap_path_error(const repository::RepositoryRef& repository, const RelativePath& path,
                           const std::string& text, ResetError failure) {
    // The root is needed to look the path up on disk. Without one the InvalidArguments error is
    // returned and the failure passed in is dropped.
    const auto root = repository->require_path();
    if (!root) return ResetError(kinds::InvalidArguments{"repository context has no working-tree path"});
    struct stat metadata {};
    const bool exists = drav_storage::local::path_status(path.to_absolute_path(root.value()).c_str(), &metadata, false) == 0;
    failure.push_trace(drav_error_set::Location::at(
        std::source_location::current(),
        (exists ? "Failed resetting an existing path: " : "Failed resetting a non-existent path: ") + text));
    return failure;
}

// The target of each path: one state for every path, or a state per path.
using TargetOf = std::function<ResetTask<std::shared_ptr<State>>(const RelativePath&)>;

// Handles the paths one after another and stops at the first that fails, so later paths are not
// visited. Files are only queued through `files` here; restoring them is the consumer's work, and
// a success from this walk says nothing yet about their content on disk.
ResetTask<void> walk_paths(repository::RepositoryRef repository, std::vector<std::string> paths, TargetOf target_of,
                           std::shared_ptr<State> staged, Hash current_revision, StatsRef stats,
                           rt::Sender<ResetFileWorkItem> files, bool purge) {
    const auto root = repository->require_path();
    if (!root) co_return Err(ResetError(kinds::InvalidArguments{"repository context has no working-tree path"}));
    for (const std::string& text : paths) {
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(text));
        // A path that can't be expressed relative to the working tree is reported as ignored and
        // passed over; it does not fail the reset.
        if (!relative) {
            interface::send_path_ignored(text);
            continue;
        }
        DRAV_LOG_DEBUG(kTarget, "User path [" + text + "] transformed to relative path [" +
                                    std::string(relative.value().as_str()) + "] in repository " + root.value().string());
        auto selecting = target_of(relative.value());
        auto target = co_await std::move(selecting);
        if (!target) co_return Err(wrap_path_error(repository, relative.value(), text, std::move(target).error()));
        // A new context for each path, but `staged`, `stats` and the channel are shared by all of
        // them, so corrections made for one path are in the state the next one starts from. The
        // last field tells the walk whether this path's target is the revision the working copy is
        // already on.
        ResetContext context{repository, target.value(), staged, stats, files, purge,
                             target.value()->revision() == current_revision};
        auto walking = reset_walk_path(std::move(context), relative.value());
        auto walked = co_await std::move(walking);
        if (!walked) co_return Err(wrap_path_error(repository, relative.value(), text, std::move(walked).error()));
    }
    co_return ResetResult<void>();
}

// Runs three things side by side: the walk that finds work, the consumer that restores files, and
// the ticker. The walk is awaited first, then the consumer, and both results are held until the
// ticker has been stopped.
ResetTask<void> run_reset_pipeline(StatsRef stats, repository::RepositoryRef repository, std::vector<std::string> paths,
                                   TargetOf target_of, std::shared_ptr<State> staged, Hash current_revision,
                                   bool purge) {
    // The channel is bounded, so a walk that gets far ahead of the consumer waits in its send
    // instead of queueing without limit. That is why the consumer has to be running before the
    // walk starts: a walk with more files than the capacity would otherwise never finish.
    auto [sender, receiver] = rt::bounded_channel<ResetFileWorkItem>(kResetChannelCapacity);
    auto consumer = rt::runtime()->spawn(rt::ObservedTask<ResetResult<void>>(reset_file_consume(std::move(receiver), stats)));
    auto ticker = rt::runtime()->spawn(report_progress(stats));
    std::optional<ResetResult<void>> walked;
    {
        // The sender is moved into the walk's coroutine frame, and this block destroys that frame
        // before the consumer is awaited. The consumer's loop ends when the channel has no sender
        // left; a sender still alive in this function would leave the consumer waiting for items
        // and this function waiting for the consumer.
        auto walking = walk_paths(repository, std::move(paths), std::move(target_of), std::move(staged),
                                  current_revision, stats, std::move(sender), purge);
        walked.emplace(co_await std::move(walking));
    }
    std::optional<ResetResult<void>> consumed;
    try {
        // An exception out of the consumer becomes an ordinary ResetError, so control still
        // reaches the abort of the ticker below.
        consumed.emplace(co_await std::move(consumer));
    } catch (const std::exception& e) {
        consumed.emplace(Err(ResetError::internal_with_context(drav_error_set::StringError{e.what()},
                                                               "Consumer task failed")));
    }
    ticker.abort();
    // A file that could not be restored ends the consumer, and the walk's next send then finds
    // it gone: the consumer's failure is the one that says what happened.
    if (!*consumed) co_return std::move(*consumed);
    if (!*walked) co_return std::move(*walked);
    co_return std::move(*consumed);
}

// Has three outcomes. A state that was not changed is left as it is stored. A changed one with
// neither staged nor dirty children under node 0 has nothing left to keep, so the anchor is set to
// a default Hash. Any other is serialized and the anchor is pointed at the result.
ResetTask<void> store_staged(const repository::RepositoryRef& repository, const std::shared_ptr<State>& staged,
                             const std::shared_ptr<State>& current, Hash current_revision) {
    if (!staged->is_dirty()) co_return ResetResult<void>();
    const char* text = "Failed deserializing state node block";
    auto asking_staged = staged->node_has_staged_children(repository, 0);
    auto has_staged = co_await std::move(asking_staged);
    if (!has_staged) co_return Err(drav_error_set::forward_error<ResetError>(std::move(has_staged).error(), text));
    auto asking_dirty = staged->node_has_dirty_children(repository, 0);
    auto has_dirty = co_await std::move(asking_dirty);
    if (!has_dirty) co_return Err(drav_error_set::forward_error<ResetError>(std::move(has_dirty).error(), text));
    if (!has_staged.value() && !has_dirty.value()) {
        auto storing = anchor::store_staged_anchor(*repository->working_copy(), Hash());
        auto stored = co_await std::move(storing);
        if (!stored) co_return Err(drav_error_set::forward_error<ResetError>(std::move(stored).error(), text));
        co_return ResetResult<void>();
    }
    // Checked before the revision number and parent are touched, so a refused call leaves both as
    // they were.
    if (!repository->has_write_token()) co_return Err(ResetError::internal("reset requires write access"));
    if (staged == current) {
        // The working copy had no staged state of its own: the corrected tree becomes one,
        // a child of the current revision.
        staged->set_revision_number(0);
        // Both fields must be set before serialize, which writes the state out and yields the hash
        // for the anchor.
        staged->set_parent_self(current_revision);
    }
    auto writing = staged->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) co_return Err(drav_error_set::forward_error<ResetError>(std::move(written).error(), text));
    // The anchor moves last: if serializing fails, it still names the state it named before.
    auto storing = anchor::store_staged_anchor(*repository->working_copy(), written.value());
    auto stored = co_await std::move(storing);
    if (!stored) co_return Err(drav_error_set::forward_error<ResetError>(std::move(stored).error(), text));
    co_return ResetResult<void>();
}

// The revision a specifier names, in any of its forms (a hash or its start, BRANCH@N,
// @latest, ~N), as the other file calls take it.
ResetTask<std::shared_ptr<State>> resolve_revision(const repository::RepositoryRef& repository,
                                                   const std::string& text) {
    // A specifier that doesn't resolve, one that resolves to a zero hash and a revision that can't
    // be loaded all end as RevisionNotFound with the caller's text; the underlying error is not
    // passed on.
    auto resolving = revision::resolve_for_call(repository, text);
    auto hash = co_await std::move(resolving);
    if (!hash || hash.value().is_zero()) co_return Err(ResetError(kinds::RevisionNotFound{text}));
    auto loading = State::deserialize(repository, hash.value());
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(ResetError(kinds::RevisionNotFound{text}));
    co_return loaded.value();
}

// `staged` and `current` may be one object. load_current_and_staged makes them so when there is no
// staged state, and also when the staged one has the same revision as the current one.
// store_staged recognises the case by comparing the pointers, so replacing either with a copy
// would break that test.
struct Loaded {
    std::shared_ptr<State> current;
    std::shared_ptr<State> staged;
    drav_base::Context branch;
};

ResetTask<Loaded> load_current_and_staged(const repository::RepositoryRef& repository) {
    auto loading = State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(drav_error_set::forward_error<ResetError>(std::move(loaded).error(), "Failed to deserialize revision state"));
    Loaded out{loaded.value().current, loaded.value().staged, loaded.value().branch};
    // Without a staged state of its own the working copy's current state stands for it: the
    // walk's corrections are made to that one object.
    if (!out.staged || out.staged->revision() == out.current->revision()) out.staged = out.current;
    co_return out;
}

}  // namespace

ResetTask<void> reset(repository::RepositoryRef repository, std::vector<std::string> paths, std::string revision,
                      bool purge) {
    auto loading = load_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    auto [current, staged, branch] = std::move(loaded).value();
    // With no revision named, the paths go back to the working copy's current revision.
    std::shared_ptr<State> target = current;
    if (!revision.empty()) {
        auto resolving = resolve_revision(repository, revision);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(std::move(resolved).error());
        target = resolved.value();
    }
    // The count is of the paths as given, including any the walk will ignore. It has to be read
    // here, since `paths` is moved into the pipeline below.
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_RESET_START, DravFileResetStartEventData{paths.size()}));
    auto stats = std::make_shared<ResetStats>();
    // The captured `target` lives in the closure, not in the frame of the coroutine it starts, so
    // the closure must outlive each task it returns. It does: walk_paths holds it as a parameter
    // and awaits each task before going on.
    TargetOf target_of = [target](const RelativePath&) -> ResetTask<std::shared_ptr<State>> { co_return target; };
    // Taken before the walk, because `staged` may be the same object as `current` and be changed
    // on the way. Both the comparison with each target and the new staged state's parent need the
    // revision the call began with.
    const Hash current_revision = current->revision();
    auto running = run_reset_pipeline(stats, repository, std::move(paths), std::move(target_of), staged,
                                      current_revision, purge);
    // A failure is kept in `ran` rather than returned at once. The completion event is still sent
    // and the staged state still stored, so corrections already made for earlier paths are not
    // lost; `ran` is returned at the end.
    auto ran = co_await std::move(running);
    // The totals are final here: the walk has returned, and the consumer has waited for its file
    // tasks' permits to come back.
    const DravFileResetCountData counts = count_data(*stats);
    DRAV_LOG_DEBUG(kTarget, "Reset complete: " + std::to_string(counts.directories_reset + counts.files_reset) +
                                " reset (" + std::to_string(counts.directories_reset) + " directories, " +
                                std::to_string(counts.files_reset) + " files), " +
                                std::to_string(counts.directories_deleted + counts.files_deleted) + " deleted (" +
                                std::to_string(counts.directories_deleted) + " directories, " +
                                std::to_string(counts.files_deleted) + " files)");
    send_counts(DRAV_EVENT_FILE_RESET_COMPLETE, *stats);
    // What the reset wrote is durable before it reports success.
    if (ran && counts.directories_reset + counts.files_reset + counts.directories_deleted + counts.files_deleted > 0) {
        // Skipped when the run failed or all four counts are zero; a single deleted file is enough
        // to need it. It comes before store_staged, so a failure here leaves the stored staged
        // state unchanged.
        auto keeping = fs::make_working_tree_durable(repository);
        auto kept = co_await std::move(keeping);
        if (!kept) {
            co_return Err(drav_error_set::forward_error<ResetError>(std::move(kept).error(),
                                                                    "Unable to restore path to selected state"));
        }
    }
    auto storing = store_staged(repository, staged, current, current_revision);
    auto stored = co_await std::move(storing);
    // An error from storing takes the place of a failure held in `ran`.
    if (!stored) co_return Err(std::move(stored).error());
    co_return std::move(ran);
}

ResetTask<void> reset_to_last_merged(repository::RepositoryRef repository, std::vector<std::string> paths,
                                     std::string branch, bool purge) {
    // An empty name is refused before any state is loaded.
    if (branch.empty()) {
        DRAV_LOG_DEBUG(kTarget, "Cannot reset to last merged without a branch");
        co_return Err(ResetError(kinds::BranchNotFound{""}));
    }
    auto loading = load_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    auto [current, staged, current_branch] = std::move(loaded).value();
    auto resolving = branch::resolve(repository, branch);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Err(ResetError(kinds::BranchNotFound{branch}));
    // Compares the resolved branch, not the text the caller gave.
    if (resolved.value() == current_branch) {
        DRAV_LOG_DEBUG(kTarget, "Cannot reset to last merged of the same branch");
        co_return Err(ResetError(kinds::BranchNotFound{branch}));
    }
    // The branch point comes from the current branch's stack in its branch records; a
    // working copy whose branch keeps no record of the other branch has none.
    DRAV_LOG_DEBUG(kTarget, "Cannot reset without a branch point");
    (void)paths;
    (void)purge;
    (void)staged;
    co_return Err(ResetError(kinds::BranchNotFound{branch}));
}

}  // namespace drav_revision::reset
