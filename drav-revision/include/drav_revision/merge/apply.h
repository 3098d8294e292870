#pragma once
// A merge in progress made from a three-way comparison: the working tree is checked against
// every change before anything is written, the changes and then the conflicts are written
// into it and into a copy of the target state, and that copy, with its parents, its kind of
// merge and its revision metadata, becomes the working copy's staged state. Branch merges,
// restarts and reverts share these steps; `MergeType` tells them apart.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/merge/errors.h"
#include "drav_revision/merge/merge_metadata.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::merge {

template <class T>
using MergeResult = drav_base::Result<T, MergeError>;
template <class T>
using MergeTask = drav_base::runtime::Task<MergeResult<T>>;

// The repository an operation works in, with its working tree and its link-ness.
using ContextRef = repository::RepositoryRef;

using ConflictList = std::shared_ptr<const std::vector<ConflictPair>>;

struct AppliedDiff {
  ConflictList conflicts;  // sorted by path, as realized
  std::shared_ptr<State> state;
  fs::ProgressRef progress;
  drav_base::Hash revision;  // where the staged state was stored
};

// What a caller adds to the staged merge state before it is recorded (a merge across links:
// the links' new pins and their pre-merge pins), so that the record names all of the merge.
using RecordPreparation = std::function<MergeTask<void>(std::shared_ptr<State>)>;

// Applies `diff` to the working copy standing on `current_state` and stores the result as the
// staged state (not under a dry run). `same_branch` swaps the two parents.
//
// The staged state is worked out and recorded (made durable as the staged anchor, with
// `prepare` applied to it) before the first file of the working tree is written: a run cut
// off while it writes leaves a merge in progress that abort undoes and restart redoes, never
// written files without a merge that names them.
// The side a resolve whose writes are under way takes; `Settled` for a resolve of the user's own
// settling, which writes no side's files but takes away the old places of the other side's
// moves into the settled files that their conflicts held back.
enum class TakenSide : std::uint8_t { None = 0, Mine = 1, Theirs = 2, Settled = 3 };

// The record of a merge's working-tree writes under way (see realization_record.h). A caller
// of apply_diff names the branch merged in; the type and the state are filled in there.
struct MergeRealization {
  MergeType type = MergeType::Merge;
  drav_base::Context branch;  // the branch merged in (zero for a revert)
  std::string branch_name;
  drav_base::Hash staged;  // the staged merge state being written
  // Its parents: the record stands while the staged state is a merge of these two, also when
  // a call rewrote that state since (a status keeping the marks of its scan).
  drav_base::Hash target, source;
  // Set for a restart's writes: the paths the merge is applied to again. Those alone are
  // unfinished, and applying the merge to them again finishes it; the rest of the tree is as
  // the user left it.
  std::vector<std::string> restarted;
  // Set once the whole tree is written and only the merge's own commit is under way: a call
  // stopped there leaves the merge staged and whole, which a commit finishes as well.
  bool committing = false;
  // Set for an abort's writes: the tree was being given back to this side's revision. Its ways
  // out are the merge's (aborting again, or merging again), but it was the abort that was cut.
  bool aborting = false;
  // With it, the files of this side's revision the abort writes back that the user took away
  // from a folder the abort gives its case back (at the merge's spelling): no state tells them
  // from files the user takes away after a cut, which the abort made again keeps. For a resolve,
  // the files it writes back at their old places outside the paths it settles, named before the
  // first of them is written: no state holds them until the resolve's own is stored, and an
  // abort takes away those that still hold what it wrote.
  std::vector<std::string> given_back;
  // Set for a resolve taking one side, while it writes that side's files: the side and the
  // paths it settles. Those paths, and the old places of the moves it completes there, may
  // hold part of it; the same resolve made again finishes it, and an abort undoes the merge.
  // A resolve of the user's settling records the same while it takes those old places away.
  TakenSide taking = TakenSide::None;
  std::vector<std::string> taken;
};

// What becomes of the record of a merge's writes once the last of them is durable: it is
// `cleared`; or, where the caller commits the merge next and it has no conflict, it gives way to
// the record that the commit is under way in one step (`committing`); or it is `kept`, for a
// caller that writes more of the merge's tree after it (the directories of a merge's links) and
// settles the record once those are durable too.
enum class WritesRecord : std::uint8_t { cleared, committing, kept };

MergeTask<AppliedDiff> apply_diff(DiffResult diff, ContextRef repository, std::shared_ptr<State> current_state,
                                  drav_base::Context current_branch, MergeType merge_type, bool same_branch,
                                  RecordPreparation prepare = {}, MergeRealization realization = {},
                                  WritesRecord written = WritesRecord::cleared);

// The comparison's changes and conflicts as the merge writes them: in path order, at the paths
// the working tree holds them under (the folders spelled as this side spells them), without the
// changes that leave a path at what this side already holds there.
MergeTask<DiffResult> diff_as_written(DiffResult diff, ContextRef repository);

// Each path a merge writes, with the versions it may hold after that merge was cut short: the
// version before the merge and the merged one (for a conflict, the merged text worked out
// again from the stored versions).
using PathVersions = std::map<std::string, std::vector<fs::PathVersion>>;
MergeTask<PathVersions> merge_path_versions(DiffResult diff, ContextRef repository, MergeType merge_type);

// Writes, for a merge recorded whose writes were cut short, what it names at every path that
// holds what the cut-short run may have left there (the merged text worked out again from the
// stored versions); a path the user changed since is kept, named in a warning, and a conflict
// there left for the user to settle. The tree is durable when it returns. The files kept that
// the merge's commit is to take from the store (with the merged text, where both sides'
// changes were merged), not from the working tree.
MergeTask<commit::KeptFiles> finish_merge_writes(DiffResult diff, ContextRef repository, MergeType merge_type);

// For a merge recorded whose tree was written whole before its commit was cut: the files it
// wrote that no longer hold what it wrote there (the user's, changed since), each named in a
// warning, for its commit to take from the store (with the merged text, where both sides'
// changes were merged) instead of the working tree. Writes nothing.
MergeTask<commit::KeptFiles> files_changed_since_written(DiffResult diff, ContextRef repository, MergeType merge_type);

// Writes each conflicted path into the working tree: the incoming version beside it as
// "~theirs", the base as "~base", and for text the three-way merge into the file itself (with
// markers where both sides differ, "~mine" keeping the local copy). With `staged`, each path is
// staged as a conflict (or as resolved when the text merged cleanly) and the state's header
// marked for `merge_type`. `state_only` leaves the working tree as it was. With a plan, its
// pass decides instead (see realize_changes_merge).
MergeTask<void> realize_conflicts(std::shared_ptr<State> staged, ContextRef repository,
                                  std::shared_ptr<State> base, std::shared_ptr<State> source,
                                  std::shared_ptr<State> target, ConflictList conflicts, fs::ProgressRef progress,
                                  MergeType merge_type, bool state_only, fs::FileMergePlanRef plan = nullptr);

// Fails with "No merge is in progress" or "Invalid merge type" unless `state` (the working
// copy's staged state, or its current state without one, when null) is in a merge of
// `expected`.
MergeTask<void> validate_merge_type(ContextRef repository, std::shared_ptr<State> state, MergeType expected);

// One conflict event (29 merge, 50 cherry-pick, 61 revert) per pair whose staged node is an
// unresolved conflict; a path whose node cannot be read is reported all the same.
drav_base::runtime::Task<void> emit_conflict_events(const std::vector<ConflictPair>& conflicts,
                                                    ContextRef repository, std::shared_ptr<State> staged,
                                                    MergeType merge_type);

}  // namespace drav_revision::merge
