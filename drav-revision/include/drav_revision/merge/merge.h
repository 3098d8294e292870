#pragma once
// Branch merges of a working copy: starting one (merged and committed at once, or left staged
// with its conflicts), settling conflicts (marking files resolved or back in conflict, taking
// one side's version), applying the merge again to some paths, abandoning it, and merging the
// current branch into another branch without touching the working copy.
#include <optional>
#include <string>
#include <vector>

#include "drav_revision/merge/apply.h"

namespace drav_revision::merge {

struct MergeLinkScope {
  enum class Kind { IgnoreLinks, Link, AllLinks };
  Kind kind = Kind::AllLinks;
  std::string path;  // the link's path for Kind::Link
};

struct MergeStartOptions {
  std::string message;
  MergeLinkScope link;
  bool no_commit = false;
};

struct MergeRepositoryResult {
  std::shared_ptr<State> state;
  drav_base::Hash revision;
  bool is_conflict = false;
  ConflictList conflicts;  // the conflicts as realized, sorted by path
};

// Fails with "A merge is already in progress: ..." when the staged state holds one.
MergeTask<void> validate_merge_in_progress(ContextRef repository);

// "A merge is already in progress: ...": the refusal of a call that would start another merge
// over the staged merge, cherry-pick or revert `staged`, naming the ways out of it.
std::string in_progress_text(const State& staged);

// Merges the latest revision of `source_branch` into the working copy. The revision the merge
// ended in: the merge commit, or the staged merge state when conflicts remain, `no_commit` is
// set or the call is a dry run.
MergeTask<drav_base::Hash> merge_start(ContextRef repository, drav_base::Context source_branch,
                                       MergeStartOptions options);

// The merge of one repository's working copy standing on `current_revision`. `prepare` adds
// the caller's part to the record of the merge, and `written` what becomes of the record of its
// writes once they are done (see apply_diff).
MergeTask<MergeRepositoryResult> merge_repository(ContextRef repository, std::shared_ptr<State> current_state,
                                                  drav_base::Hash current_revision, drav_base::Context source_branch,
                                                  drav_base::Context current_branch, RecordPreparation prepare = {},
                                                  WritesRecord written = WritesRecord::cleared);

// Marks conflicted files (a directory: every conflicted file below it) resolved; files whose
// working copy still holds conflict markers stay conflicts. An empty list is the whole tree.
MergeTask<void> merge_resolve(ContextRef repository, std::vector<std::string> paths, MergeType merge_type);
// Returns resolved files (each named exactly) to conflict.
MergeTask<void> merge_unresolve(ContextRef repository, std::vector<std::string> paths, MergeType merge_type);

// Which parent's version resolve-with-a-side takes.
enum class MergeSide { Mine = 0, Theirs = 1 };
// Writes and stages the chosen parent's version of every merged file at or below the paths
// (an empty list is the whole tree); a conflict taken this way counts as resolved. Fails unless a merge of `merge_type` is in
// progress.
MergeTask<void> merge_resolve_side(ContextRef repository, std::vector<std::string> paths, MergeSide side,
                                   MergeType merge_type);

// Abandons the merge of `merge_type` in progress: the working tree returns to the current
// revision, the side files go, and nothing stays staged.
MergeTask<void> merge_abort(ContextRef repository, MergeType merge_type);
// The abort of the branch merge call: the working copy's own merge.
MergeTask<void> branch_merge_abort(ContextRef repository, std::optional<std::string> link, bool ignore_links);

// Computes the merge in progress again and applies it to exactly the given paths, and to those
// of a restart cut short before (see realization_record.h).
MergeTask<void> merge_restart(ContextRef repository, std::vector<std::string> paths);
// `branch` is the branch merged in, which a restart cut short names as the way to finish it
// (zero for a revert).
MergeTask<void> apply_restart_diff(ContextRef repository, std::shared_ptr<State> restarted, DiffResult diff,
                                   std::vector<std::string> paths, MergeType merge_type,
                                   drav_base::Context branch = {});

struct MergeIntoOptions {
  std::string message;
  std::optional<std::string> link;
  bool ignore_links = false;
};
// Commits the current branch's state as a new revision of `target_branch` with two parents and
// moves that branch's head on the server.
MergeTask<void> merge_into(ContextRef repository, drav_base::Context target_branch, MergeIntoOptions options);

}  // namespace drav_revision::merge
