// Revert on the merge machinery: the change from the reverted revision R to its first parent P
// is compared three ways with the current revision (base R, incoming P, own the current
// revision) and applied as a merge of the revert kind. Abort, resolve, unresolve, restart and
// taking a side are the merge's own steps for that kind.
#include "drav_revision/revision/revert.h"

#include "drav_base/log/log.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/state.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using merge::MergeType;
using Out = drav_base::Result<void, RevertError>;
using StateRef = std::shared_ptr<state::State>;

namespace {

// Turns another module's result into one carrying `RevertError`, so a caller can test it and hand
// its error straight to `co_return`. The result is taken as an rvalue and moved on, so the
// argument must not be read afterwards.
template <class T, class E>
drav_base::Result<T, RevertError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<RevertError>(std::move(result), context);
}

// The three-way comparison of a revert: base R, incoming its first parent, own `current`.
// Everything is taken by value: the task may run after the caller's temporaries are gone.
rt::Task<drav_base::Result<merge::DiffResult, RevertError>> revert_diff(repository::RepositoryRef repository,
                                                                       StateRef reverted, Hash current,
                                                                       std::string_view context) {
    merge::Diff3Options options;
    options.include_identical = true;
    // The argument order decides the direction of the change: base, incoming, own. Say R turned a
    // line from "a" into "b": base is "b" and incoming is "a". If the current revision still has
    // "b", the line goes back to "a"; if it has since become "c", both sides differ from the base
    // and the line conflicts. Swapping the first two hashes would apply R again instead of undoing
    // it.
    auto comparing = merge::diff3_collect(repository, reverted->revision(), reverted->parent_self(), current,
                                          std::move(options));
    // `context` is a view, so copying it into the task does not copy its text. It is read only
    // after the comparison has finished, so callers must pass text that lives that long, such as a
    // string literal.
    co_return step(co_await std::move(comparing), context);
}

}  // namespace

// Success means the change was applied, not that a commit exists: a conflict also ends without an
// error and is reported through events. Each check that can refuse the revert comes before
// `apply_diff`.
rt::Task<Out> revert(repository::RepositoryRef repository, std::string specifier, std::string message, bool no_commit) {
    auto context = interface::execution_context();
    const bool dry_run = context->options().realize_flag != 0;
    if (!repository->working_copy()) {
        co_return Out(Err(RevertError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    }
    auto resolving = resolve_for_call(repository, specifier);
    auto resolved = step(co_await std::move(resolving), "resolving revert revision");
    if (!resolved) co_return Out(Err(std::move(resolved).error()));
    const Hash reverted_hash = resolved.value();

    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    const StateRef current = loaded.value().current;
    const StateRef staged = loaded.value().staged;
    const drav_base::Context branch = loaded.value().branch;
    // A merge, cherry-pick or revert in progress is refused before anything else, so that its
    // staged state is left exactly as it is; then staged changes.
    if (staged && staged->is_merge_or_cherry_pick_or_revert()) {
        // One stopped part way has ways out of its own: its record names them.
        auto recalling = merge::load_merge_realization(repository);
        // The record gives the more specific message, so it is tried first; without one, the text
        // is built from the staged state. Both paths return an error.
        if (const auto interrupted = co_await std::move(recalling)) {
            co_return Out(Err(RevertError::internal(merge::interrupted_merge_text(*interrupted))));
        }
        co_return Out(Err(RevertError::internal(merge::in_progress_text(*staged))));
    }
    // Staged changes refuse the revert; dirty paths are carried to its commit, whose second
    // parent is zero.
    auto capturing = merge_carry::check_and_capture_dirty_for_merge(repository, staged, Hash(), current);
    // Only failure matters here; the captured value is not used further in this function.
    if (auto captured = co_await std::move(capturing); !captured) co_return Out(Err(std::move(captured).error()));

    auto opening = state::State::deserialize(repository, reverted_hash);
    auto opened = step(co_await std::move(opening), "deserializing source state");
    if (!opened) co_return Out(Err(std::move(opened).error()));
    const StateRef reverted = opened.value();

    DRAV_LOG_INFO("drav_revision::revision::revert", "Starting revert of revision " + reverted_hash.to_string());
    // Sent only once the refusals are past and the reverted state has loaded, so a listener that
    // sees this event knows which revision is being undone, by hash and number.
    DravRevisionRevertStartEventData start{};
    // `std::copy` does not check the destination's size, so the event's arrays must be at least as
    // long as the identifiers' byte arrays.
    std::copy(branch.bytes.begin(), branch.bytes.end(), start.branch_id);
    std::copy(reverted_hash.bytes.begin(), reverted_hash.bytes.end(), start.revision);
    start.revision_number = reverted->revision_number();
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_START, start));

    // The own side is the current revision as stored, not the files on disk.
    auto diffing = revert_diff(repository, reverted, current->revision(), "running diff3 for revert");
    auto diff = co_await std::move(diffing);
    if (!diff) co_return Out(Err(std::move(diff).error()));
    // The record mode follows `no_commit` alone, because whether the merge conflicts is known only
    // from the result. A revert that ends in conflict has therefore also been started with
    // `committing`.
    auto applying =
        merge::apply_diff(std::move(diff).value(), repository, current, branch, MergeType::Revert, false, {}, {},
                          no_commit ? merge::WritesRecord::cleared : merge::WritesRecord::committing);
    auto applied = co_await std::move(applying);
    if (!applied) co_return Out(Err(std::move(applied).error()));

    const bool conflict = applied.value().state->is_conflict();
    DravRevisionRevertEventData data{};
    data.progress = interface::progress_snapshot(*applied.value().progress);
    std::copy(applied.value().revision.bytes.begin(), applied.value().revision.bytes.end(), data.staged);
    data.conflict = conflict ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_REVERT_APPLY, data));
    // The conflict details follow the apply event, whose `conflict` flag has already announced
    // them.
    if (conflict) {
        co_await merge::emit_conflict_events(*applied.value().conflicts, repository, applied.value().state,
                                             MergeType::Revert);
    }
    // Any one of the three is enough to end here without a commit. With `no_commit` false and a
    // conflict found, for example, the caller gets success, and the apply event carries `conflict`
    // = 1.
    if (dry_run || conflict || no_commit) co_return Out();
    // Commits the very state that `apply_diff` returned, so nothing is loaded or compared again.
    // This is the only use of `message`, which is why it can be moved.
    auto committing = merge::commit_written_merge(repository, *applied.value().state, MergeType::Revert,
                                                  drav_base::Context{}, std::move(message), "committing revert");
    auto committed = co_await std::move(committing);
    if (!committed) co_return Out(Err(std::move(committed).error()));
    co_return Out();
}

// Runs the comparison again for a revert already under way and hands the result to the merge's
// restart step together with `paths`.
rt::Task<Out> revert_restart(repository::RepositoryRef repository, std::vector<std::string> paths) {
    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    // With nothing staged the current state stands in, so the type check below always has a state
    // to judge and can refuse it with an error.
    const StateRef restarted = loaded.value().staged ? loaded.value().staged : loaded.value().current;
    auto validating = merge::validate_merge_type(repository, restarted, MergeType::Revert);
    if (auto valid = co_await std::move(validating); !valid) co_return Out(Err(std::move(valid).error()));

    // The revisions to compare are worked out from the restarted state, so the caller need not
    // name the reverted revision again. The own side is still the current revision, even when
    // `restarted` is the staged state.
    auto diffing = merge::recompute_revision_change_diff(repository, *restarted, MergeType::Revert,
                                                         loaded.value().current->revision());
    auto diff = step(co_await std::move(diffing), "running diff3 for revert restart");
    if (!diff) co_return Out(Err(std::move(diff).error()));
    auto applying = merge::apply_restart_diff(repository, restarted, std::move(diff).value(), std::move(paths),
                                              MergeType::Revert);
    co_return co_await std::move(applying);
}

// Validation and resolution share one context string, so a failure in either names the side that
// was asked for. Both strings are literals, so the view stays valid across the awaits.
rt::Task<Out> revert_resolve_side(repository::RepositoryRef repository, std::vector<std::string> paths, bool theirs) {
    const std::string_view context = theirs ? "resolving revert with theirs" : "resolving revert with mine";
    auto validating = merge::validate_merge_type(repository, nullptr, MergeType::Revert);
    if (auto valid = co_await std::move(validating); !valid) co_return step(std::move(valid), context);
    auto resolving = merge::merge_resolve_side(repository, std::move(paths),
                                               theirs ? merge::MergeSide::Theirs : merge::MergeSide::Mine,
                                               MergeType::Revert);
    co_return step(co_await std::move(resolving), context);
}

// A plain function rather than a coroutine: it returns the merge's task directly and has no frame
// to keep locals alive. Anything the task needs must be moved into the call, and errors arrive
// without added context.
rt::Task<Out> revert_abort(repository::RepositoryRef repository) {
    return merge::merge_abort(std::move(repository), MergeType::Revert);
}

rt::Task<Out> revert_resolve(repository::RepositoryRef repository, std::vector<std::string> paths) {
    return merge::merge_resolve(std::move(repository), std::move(paths), MergeType::Revert);
}

rt::Task<Out> revert_unresolve(repository::RepositoryRef repository, std::vector<std::string> paths) {
    return merge::merge_unresolve(std::move(repository), std::move(paths), MergeType::Revert);
}

}  // namespace drav_revision::revision
