#pragma once
// The record of a merge's working-tree writes under way. A merge records its staged state
// before it writes the first file of the working tree; this record, made durable with that
// state, says that the tree may hold only part of what the state names. It is cleared once
// every file is written and durable. A merge stopped part way (its process killed, the power
// cut, a write failed) leaves it standing: status reports it, a stage and a commit are refused
// (they would take the half-written tree for the merge), and the merge is settled by running it
// again, which writes the rest, or by aborting it. A restart keeps the same record, naming the
// paths it applies the merge to again: a restart of them (or a merge of the branch again)
// finishes it. A resolve taking one side keeps it while it writes that side's files, naming the
// side and the paths (and the files it writes back at their old places elsewhere): the same
// resolve made again finishes it. A merge whose tree is written records that its own commit is
// under way, until the commit is done: a stop there leaves the merge whole, which a commit
// finishes too, with the merge's own version of each file the user changed since.
#include <optional>
#include <set>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/merge/apply.h"
#include "drav_revision/merge/merge.h"

namespace drav_revision::merge {

// The record of this working copy's merge whose writes were cut short: only while the staged
// anchor still names the state it was writing.
drav_base::runtime::Task<std::optional<MergeRealization>> load_merge_realization(ContextRef repository);

// Stores the record; the caller's next flush makes it durable.
MergeTask<void> store_merge_realization(ContextRef repository, MergeRealization record);

// Stores the record of the writes a call is about to make to the tree of the merge `staged`
// (with the branch merged, named as its metadata names it, and the paths a restart applies it
// to again, or, for an abort, that the abort makes them, with the files it writes back that
// the user took away, `given_back`), and makes it durable before the first of them; `context`
// names the step in an error.
MergeTask<void> record_writes_under_way(ContextRef repository, const State& staged, MergeType type,
                                        drav_base::Context branch, std::vector<std::string> restarted,
                                        std::string_view context, bool aborting = false,
                                        std::vector<std::string> given_back = {});

// Stores the record of a resolve of the merge `staged` about to write `side`'s files at `paths`
// (repository-relative; none for the whole working copy), and makes it durable before the first
// of them. The record of the same resolve cut short keeps the files it named as written back.
MergeTask<void> record_resolve_under_way(ContextRef repository, const State& staged, MergeType type, TakenSide side,
                                         std::vector<std::string> paths);

// Adds `paths` (repository-relative) to the record of the resolve under way, as files it writes
// back at their old places outside the paths it settles, and makes that durable before the
// caller writes the first of them: until the resolve stores its state, no state holds them,
// and an abort takes away those that still hold what the resolve wrote. Nothing when no resolve
// is recorded (a dry run).
MergeTask<void> record_resolve_giving_back(ContextRef repository, std::vector<std::string> paths);

// Commits the merge `staged`, whose tree is written, as a call that merged without conflicts
// does: the record says that the commit is under way, durable before it starts, and is
// cleared once it is done, so that a call stopped between the two is reported and finished by
// a commit or by merging the branch again. `context` names the commit step in an error. With
// files `kept` as the user has them (a merge finished after a cut), they are committed from
// the store, and the record of the merge's writes, which the caller leaves standing, stays
// until the commit is done: only merging again finishes a commit cut there.
MergeTask<drav_base::Hash> commit_written_merge(ContextRef repository, const State& staged, MergeType type,
                                                drav_base::Context branch, std::string message,
                                                std::string_view context, commit::KeptFiles kept = {});

// Clears the record and makes that durable.
MergeTask<void> clear_merge_realization(ContextRef repository);

// Whether an abort of this type stands done but for the removal of its record: its staged
// anchor reached the disk cleared while a later write of the same flush failed, and nothing is
// staged any more. The record is removed, durably, and true returned: that abort is finished.
MergeTask<bool> finish_landed_abort(ContextRef repository, MergeType type);

// "A merge of branch {name} was interrupted ...": the text reports and refusals give.
std::string interrupted_merge_text(const MergeRealization& record);

// The three-way comparison the recorded merge ran, made again between the parents of its
// staged state: the same changes and conflicts, whatever the branches' heads are now.
MergeTask<DiffResult> recompute_merge_diff(ContextRef repository, const State& staged, drav_base::Context branch);

// The comparison of a revert or a cherry-pick in progress, made again from its staged state:
// the change of the revision its metadata names (taken back, or taken over) against `current`,
// the revision the working tree stood on. Fails when the metadata names no such revision: the
// comparison would run against an empty tree, and every file would count as the operation's.
MergeTask<DiffResult> recompute_revision_change_diff(ContextRef repository, const State& staged, MergeType type,
                                                     drav_base::Hash current);

// Finishes the recorded merge: writes what the tree still lacks of it, clears the record, and
// commits it as merge start does when it has no conflict and `options` let it.
MergeTask<drav_base::Hash> finish_interrupted_merge(ContextRef repository, MergeRealization record,
                                                    MergeStartOptions options);

// Of the files the recorded merge wrote, its tree whole when its commit was cut, those the user
// changed since: what its commit keeps out of the revision, committing the merge's own version.
MergeTask<commit::KeptFiles> files_changed_since_written_merge(ContextRef repository, const MergeRealization& record);

// Of `paths` (repository-relative), those whose bytes no stage of the recorded merge's writes
// leaves there: changed by the user since the cut, and kept by an abort.
MergeTask<std::set<std::string>> paths_changed_since_interrupted_merge(ContextRef repository,
                                                                       const MergeRealization& record,
                                                                       const std::set<std::string>& paths);

}  // namespace drav_revision::merge
