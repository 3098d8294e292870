// Starting a branch merge: the working copy's states are checked (nothing staged, no merge in
// progress), the revision of the source branch to merge is chosen (local or server head), the
// three-way comparison against the current revision is applied, and a merge without conflicts
// is committed at once unless the caller asked otherwise.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/branch_diff3.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/linked.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/merge/merge_metadata.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_revision/branch/metadata.h"
#include "../revision/remote_revision.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

// A merge that fails once its record is on disk stays in progress (the tree holding part of it,
// or all of it without the commit): its error says how to finish or undo it, as the calls that
// meet the merge afterwards do. A full disk most often leaves it so.
MergeTask<Hash> saying_how_to_go_on(ContextRef repository, MergeResult<Hash> result) {
  if (result) co_return result;
  auto recalling = load_merge_realization(repository);
  const std::optional<MergeRealization> left = co_await std::move(recalling);
  if (left && !left->committing) {
    if (left->type != MergeType::Merge || left->aborting || left->taking != TakenSide::None) co_return result;
    co_return step(std::move(result), interrupted_merge_text(*left));
  }
  // A merge staged with the whole tree written whose commit failed: which record the disk holds
  // after a failed flush is unknown. With none, merging again is refused as a merge in progress
  // and a commit finishes it; with one, status reports the merge interrupted and names the way
  // on (merging again works with either kind). An abort undoes it in every case.
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return result;
  auto anchoring = anchor::load_staged_revision(*wc);
  auto anchored = co_await std::move(anchoring);
  if (!anchored || !anchored.value() || anchored.value()->is_zero()) co_return result;
  auto loading = State::deserialize(repository, *anchored.value());
  auto staged = co_await std::move(loading);
  if (!staged || get_merge_type(*staged.value()) != MergeType::Merge) co_return result;
  if (staged.value()->is_conflict()) co_return step(std::move(result), in_progress_text(*staged.value()));
  co_return step(std::move(result),
                 "The merge is staged but its commit did not complete: commit it to finish it, or merge the branch "
                 "again if status reports the merge interrupted, or abort the merge to undo it");
}

// Whether the first-parent history from `start` holds `wanted` (as a revision or as the other
// parent of one) before it reaches revisions older than `wanted`.
rt::Task<bool> history_holds(ContextRef repository, Hash start, Hash wanted, std::uint64_t wanted_number) {
  Hash current = start;
  while (!current.is_zero()) {
    auto loading = State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return false;
    const auto& state = loaded.value();
    if (state->revision() == wanted || state->parent_other() == wanted) co_return true;
    if (state->revision_number() < wanted_number) co_return false;
    current = state->parent_self();
  }
  co_return false;
}

// The revision of the source branch to merge: its local head, or the server's when that is
// ahead (or the only one); refused when the two have diverged on a branch other than the
// working copy's own.
MergeTask<Hash> choose_source_revision(ContextRef repository, drav_base::Context source_branch,
                                       drav_base::Context current_branch) {
  using R = MergeResult<Hash>;
  std::optional<Hash> local;
  auto loading_local = branch::load_latest(repository, source_branch);
  if (auto loaded = co_await std::move(loading_local); loaded && !loaded.value().is_zero()) local = loaded.value();
  DRAV_LOG_DEBUG(kTarget, "Local latest " + (local ? "Some(" + local->to_string() + ")" : std::string("None")));
  std::optional<Hash> remote;
  if (interface::execution_context()->options().local == 0) {
    auto loading_remote = revision::detail::remote_latest(repository, source_branch);
    remote = co_await std::move(loading_remote);
  }
  DRAV_LOG_DEBUG(kTarget, "Remote latest " + (remote ? "Some(" + remote->to_string() + ")" : std::string("None")));
  if (!local && !remote) {
    auto asking = branch::exist_local(repository, source_branch);
    if (co_await std::move(asking)) co_return R(Err(MergeError::internal("Unable to load latest revision")));
    co_return R(Err(MergeError::internal("Branch not found")));
  }
  if (!remote || (local && *local == *remote)) co_return R(*local);
  if (!local) co_return R(*remote);

  auto loading_l = State::deserialize(repository, *local);
  auto l_state = step(co_await std::move(loading_l), "deserializing local latest state");
  if (!l_state) co_return R(Err(std::move(l_state).error()));
  auto loading_r = State::deserialize(repository, *remote);
  auto r_state = step(co_await std::move(loading_r), "deserializing remote latest state");
  if (!r_state) co_return R(Err(std::move(r_state).error()));
  auto searching_remote = history_holds(repository, *remote, *local, l_state.value()->revision_number());
  if (co_await std::move(searching_remote)) {
    DRAV_LOG_DEBUG(kTarget, "Local LATEST found when iterating remote branch revisions");
    co_return R(*remote);
  }
  auto searching_local = history_holds(repository, *local, *remote, r_state.value()->revision_number());
  if (co_await std::move(searching_local)) {
    DRAV_LOG_DEBUG(kTarget, "Remote LATEST found when iterating local branch revisions");
    co_return R(*local);
  }
  DRAV_LOG_DEBUG(kTarget, "Remote LATEST is not found when iterating local branch revisions");
  if (source_branch == current_branch) co_return R(*remote);
  co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError::internal("no revision found"),
                                                             "locating divergent source revision")));
}

}  // namespace

std::string in_progress_text(const State& staged) {
  // The state keeps its conflict mark until it is committed, resolved or not.
  const std::string finish = staged.is_conflict() ? "commit it once its conflicts are resolved" : "commit it to finish it";
  switch (get_merge_type(staged)) {
    case MergeType::CherryPick: return "A cherry-pick is already in progress: " + finish + ", or abort it to undo it";
    case MergeType::Revert: return "A revert is already in progress: " + finish + ", or abort the revert to undo it";
    default: return "A merge is already in progress: " + finish + ", or abort the merge to undo it";
  }
}

MergeTask<void> validate_merge_in_progress(ContextRef repository) {
  using R = MergeResult<void>;
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R();
  auto loading = anchor::load_staged_revision(*working_copy);
  auto loaded = co_await std::move(loading);
  if (!loaded || !loaded.value() || loaded.value()->is_zero()) co_return R();
  auto opening = State::deserialize(repository, *loaded.value());
  auto opened = co_await std::move(opening);
  if (opened && opened.value()->is_merge_or_cherry_pick_or_revert()) {
    co_return R(Err(MergeError::internal(in_progress_text(*opened.value()))));
  }
  co_return R();
}

MergeTask<MergeRepositoryResult> merge_repository(ContextRef repository, std::shared_ptr<State> current_state,
                                                  Hash current_revision, drav_base::Context source_branch,
                                                  drav_base::Context current_branch, RecordPreparation prepare,
                                                  WritesRecord written) {
  using R = MergeResult<MergeRepositoryResult>;
  auto choosing = choose_source_revision(repository, source_branch, current_branch);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return R(Err(std::move(chosen).error()));
  const Hash merged = chosen.value();
  auto loading = State::deserialize(repository, merged);
  auto merged_state = step(co_await std::move(loading), "deserializing merge revision state");
  if (!merged_state) co_return R(Err(std::move(merged_state).error()));

  DRAV_LOG_INFO(kTarget, "Starting merge of branch " + source_branch.to_string() + " revision " + merged.to_string());
  DravBranchMergeStartEventData start{};
  std::copy(source_branch.bytes.begin(), source_branch.bytes.end(), start.branch);
  std::copy(merged.bytes.begin(), merged.bytes.end(), start.revision);
  start.revision_number = merged_state.value()->revision_number();
  interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_START, start));
  const bool same_branch = source_branch == current_branch;
  if (same_branch && merged == current_revision) {
    co_return R(Err(MergeError::internal("Cannot merge a branch with itself")));
  }

  Diff3Options options;
  options.include_identical = true;
  auto diffing = diff3_branches(repository, BranchRevision{source_branch, merged},
                                BranchRevision{current_branch, current_revision}, std::move(options), false,
                                stacks_from_branch_metadata(repository));
  auto diff = step(co_await std::move(diffing), "running diff3 for merge");
  if (!diff) co_return R(Err(std::move(diff).error()));

  MergeRealization realization;
  realization.branch = source_branch;
  auto describing = branch::metadata_of(repository, source_branch);
  if (auto described = co_await std::move(describing)) {
    if (auto name = branch::name(described.value())) realization.branch_name = std::move(name).value();
  }
  auto applying = apply_diff(std::move(diff).value(), repository, current_state, current_branch, MergeType::Merge,
                             same_branch, std::move(prepare), std::move(realization), written);
  auto applied = co_await std::move(applying);
  if (!applied) co_return R(Err(std::move(applied).error()));
  const AppliedDiff& result = applied.value();
  const bool conflict = result.state->is_conflict();
  DravBranchMergeProgressEventData progress{};
  progress.progress = interface::progress_snapshot(*result.progress);
  std::copy(result.revision.bytes.begin(), result.revision.bytes.end(), progress.revision);
  progress.conflict = conflict ? 1 : 0;
  interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_APPLIED, progress));
  // A linked repository's conflicts are reported by the linked merge, at their paths in the
  // working tree.
  if (conflict && !repository->is_link()) {
    auto emitting = emit_conflict_events(*result.conflicts, repository, result.state, MergeType::Merge);
    co_await std::move(emitting);
  }
  co_return R(MergeRepositoryResult{result.state, result.revision, conflict, result.conflicts});
}

MergeTask<Hash> merge_start(ContextRef repository, drav_base::Context source_branch, MergeStartOptions options) {
  using R = MergeResult<Hash>;
  // A switch cut short left a tree of both revisions: a merge written over it could be neither
  // finished nor undone, so it waits until the switch is settled.
  auto recalling_switch = repository::load_switch_record(repository);
  if (const auto switching = co_await std::move(recalling_switch)) {
    auto telling = repository::interrupted_switch_report(repository, *switching);
    const std::string told = co_await std::move(telling);
    co_return R(Err(MergeError(kinds::InvalidArguments{told})));
  }
  // A merge whose writes to the working tree were cut short is finished by merging its branch
  // again; anything else waits until it is settled.
  auto recalling = load_merge_realization(repository);
  if (const std::optional<MergeRealization> interrupted = co_await std::move(recalling)) {
    // A resolve cut short is finished by the same resolve: merging again would lay out the
    // conflicts it was settling.
    if (interrupted->type != MergeType::Merge || interrupted->branch != source_branch ||
        interrupted->taking != TakenSide::None) {
      co_return R(Err(MergeError(kinds::InvalidArguments{interrupted_merge_text(*interrupted)})));
    }
    if (interrupted->committing) {
      // Stopped after the whole tree was written: only the merge's own commit is missing.
      const bool dry_run = interface::execution_context()->options().realize_flag != 0;
      if (dry_run || options.no_commit) co_return R(interrupted->staged);
      auto loading_staged = State::deserialize(repository, interrupted->staged);
      auto staged = step(co_await std::move(loading_staged), "deserializing staged state");
      if (!staged) co_return R(Err(std::move(staged).error()));
      DRAV_LOG_INFO(kTarget, "Committing the merge of branch " + interrupted->branch_name + " stopped before its commit");
      // A file the user changed since is the user's: the merge is committed with its own version.
      auto finding = files_changed_since_written_merge(repository, *interrupted);
      auto changed = co_await std::move(finding);
      if (!changed) co_return R(Err(std::move(changed).error()));
      auto committing = commit_written_merge(repository, *staged.value(), MergeType::Merge, source_branch,
                                             std::move(options.message), "auto-committing merge",
                                             std::move(changed).value());
      co_return co_await saying_how_to_go_on(repository, co_await std::move(committing));
    }
    if (!interrupted->restarted.empty()) {
      // A restart cut short: the merge is applied again to its paths, as restarting them does;
      // the merge stays in progress, at the conflicts laid out anew.
      auto restarting = merge_restart(repository, {});
      if (auto restarted = co_await std::move(restarting); !restarted) co_return R(Err(std::move(restarted).error()));
      instance::WorkingCopy* wc = repository->working_copy();
      if (!wc) co_return R(interrupted->staged);
      auto anchoring = anchor::load_staged_revision(*wc);
      auto anchored = co_await std::move(anchoring);
      co_return R(anchored && anchored.value() ? *anchored.value() : interrupted->staged);
    }
    auto finishing = finish_interrupted_merge(repository, *interrupted, std::move(options));
    co_return co_await saying_how_to_go_on(repository, co_await std::move(finishing));
  }
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  const std::shared_ptr<State> current = loaded.value().current;
  const std::shared_ptr<State> staged = loaded.value().staged;
  const drav_base::Context current_branch = loaded.value().branch;

  if (options.link.kind == MergeLinkScope::Kind::Link) {
    // A single link is merged in the linked repository and its new pin staged here.
    const std::shared_ptr<State> base = staged ? staged : current;
    auto validating = validate_merge_in_progress(repository);
    if (auto valid = co_await std::move(validating); !valid) co_return R(Err(std::move(valid).error()));
    if (!staged) base->set_parent_self(current->revision());
    std::string path = options.link.path;
    auto merging_link = merge_start_link(repository, base, std::move(path), source_branch, current_branch, std::move(options));
    co_return co_await std::move(merging_link);
  }
  if (options.link.kind == MergeLinkScope::Kind::AllLinks && staged && staged->is_merge_or_cherry_pick_or_revert()) {
    auto reading = staged->deserialize_link_merge_state(repository);
    auto entries = step(co_await std::move(reading), "deserializing link merge state");
    if (!entries) co_return R(Err(std::move(entries).error()));
    if (!entries.value().empty()) {
      // An interrupted merge across links resumes after its last merged link.
      auto resuming = merge_start_all(repository, std::move(options.message), options.no_commit, source_branch,
                                      current, current_branch, staged);
      co_return co_await saying_how_to_go_on(repository, co_await std::move(resuming));
    }
    // A staged merge without link entries is an ordinary merge in progress.
    co_return R(Err(MergeError::internal(in_progress_text(*staged))));
  }
  // The working copy's dirty paths are kept for the merge's commit (or its abort); staged
  // changes refuse the merge before anything is written.
  Hash source_latest;
  auto reading_source = branch::load_latest(repository, source_branch);
  if (auto read = co_await std::move(reading_source)) source_latest = read.value();
  auto capturing = merge_carry::check_and_capture_dirty_for_merge(repository, staged, source_latest, current);
  if (auto captured = co_await std::move(capturing); !captured) co_return R(Err(std::move(captured).error()));
  auto validating = validate_merge_in_progress(repository);
  if (auto valid = co_await std::move(validating); !valid) co_return R(Err(std::move(valid).error()));

  if (options.link.kind == MergeLinkScope::Kind::AllLinks) {
    auto merging_all = merge_start_all(repository, std::move(options.message), options.no_commit, source_branch, current,
                                       current_branch, nullptr);
    co_return co_await saying_how_to_go_on(repository, co_await std::move(merging_all));
  }
  auto merging =
      merge_repository(repository, current, current->revision(), source_branch, current_branch, {},
                       options.no_commit ? WritesRecord::cleared : WritesRecord::committing);
  auto merged = co_await std::move(merging);
  if (!merged) co_return co_await saying_how_to_go_on(repository, R(Err(std::move(merged).error())));
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  if (dry_run || merged.value().is_conflict || options.no_commit) co_return R(merged.value().revision);

  auto committing = commit_written_merge(repository, *merged.value().state, MergeType::Merge, source_branch,
                                         std::move(options.message), "auto-committing merge");
  co_return co_await saying_how_to_go_on(repository, co_await std::move(committing));
}

}  // namespace drav_revision::merge
