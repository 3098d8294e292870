// The way forward out of a merge whose writes to the working tree were cut short: the merge is
// run again from its record, writing what the tree is still missing of it.
#include <iterator>
#include <map>
#include <utility>

#include "drav_base/log/log.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/branch_diff3.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/merge/linked.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/merge/side_file_record.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::merge {

using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

}  // namespace

MergeTask<DiffResult> recompute_merge_diff(ContextRef repository, const State& staged, drav_base::Context branch) {
  auto branching = State::deserialize_current_and_staged(repository);
  auto branched = step(co_await std::move(branching), "deserializing current and staged state");
  if (!branched) co_return MergeResult<DiffResult>(Err(std::move(branched).error()));
  // The merge was worked out from the revision the working tree stands on. A merge of the
  // server's head into the working copy's own branch (a sync whose branch parted from the
  // server's) puts the server's head first, so that the branch's history follows the server:
  // the tree then stands on the other parent, and the server's head is what comes in.
  Hash mine = staged.parent_self(), theirs = staged.parent_other();
  if (mine != branched.value().current->revision() && theirs == branched.value().current->revision())
    std::swap(mine, theirs);
  auto loading = State::deserialize(repository, mine);
  auto target = step(co_await std::move(loading), "deserializing merge parent state");
  if (!target) co_return MergeResult<DiffResult>(Err(std::move(target).error()));
  Diff3Options options;
  options.include_identical = true;
  auto diffing = diff3_branches(repository, BranchRevision{branch, theirs},
                                BranchRevision{branched.value().branch, mine}, std::move(options), false,
                                stacks_from_branch_metadata(repository));
  co_return step(co_await std::move(diffing), "running diff3 for merge");
}

MergeTask<Hash> finish_interrupted_merge(ContextRef repository, MergeRealization record, MergeStartOptions options) {
  using R = MergeResult<Hash>;
  auto loading = State::deserialize(repository, record.staged);
  auto staged = step(co_await std::move(loading), "deserializing staged state");
  if (!staged) co_return R(Err(std::move(staged).error()));
  DRAV_LOG_INFO(kTarget, "Finishing the interrupted merge of branch " + record.branch_name + " into the working tree");
  if (record.aborting) {
    // Taken up again after its abort was cut: from here on the merge's own writes are under way,
    // and a cut among them is the merge's again.
    record.aborting = false;
    record.given_back.clear();
    auto recording = store_merge_realization(repository, record);
    if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
    auto flushing = repository->flush(true);
    if (auto flushed = step(co_await std::move(flushing), "recording merge"); !flushed)
      co_return R(Err(std::move(flushed).error()));
  }
  auto diffing = recompute_merge_diff(repository, *staged.value(), record.branch);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return R(Err(std::move(diff).error()));
  const std::vector<ConflictPair> conflicts = diff.value().conflicts;
  auto writing = finish_merge_writes(std::move(diff).value(), repository, record.type);
  auto written = co_await std::move(writing);
  if (!written) co_return R(Err(std::move(written).error()));
  commit::KeptFiles kept = std::move(written).value();
  if (record.type == MergeType::Merge) {
    auto noting = record_merge_side_files(repository, staged.value(), conflicts);
    if (auto noted = co_await std::move(noting); !noted) co_return R(Err(std::move(noted).error()));
  }
  auto linking = finish_link_directories(repository, staged.value());
  if (auto linked = co_await std::move(linking); !linked) co_return R(Err(std::move(linked).error()));
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  const bool commits = !dry_run && !staged.value()->is_conflict() && !options.no_commit;
  // Where the user's bytes are kept, the record of the writes stands until the commit is done: a
  // cut in it is finished by merging again, which keeps them again, where a commit on its own
  // would take them for the merge's.
  if (!commits || kept.empty()) {
    auto clearing = clear_merge_realization(repository);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return R(Err(std::move(cleared).error()));
  }
  if (!commits) co_return R(record.staged);
  auto committing = commit_written_merge(repository, *staged.value(), record.type, record.branch,
                                         std::move(options.message), "auto-committing merge", std::move(kept));
  co_return co_await std::move(committing);
}

namespace {

// The recorded operation's comparison made again from its staged state.
MergeTask<DiffResult> recorded_merge_diff(ContextRef repository, const MergeRealization& record) {
  auto loading = State::deserialize(repository, record.staged);
  auto staged = step(co_await std::move(loading), "deserializing staged state");
  if (!staged) co_return MergeResult<DiffResult>(Err(std::move(staged).error()));
  if (record.type != MergeType::Merge) {
    auto diffing =
        recompute_revision_change_diff(repository, *staged.value(), record.type, staged.value()->parent_self());
    co_return co_await std::move(diffing);
  }
  auto diffing = recompute_merge_diff(repository, *staged.value(), record.branch);
  co_return co_await std::move(diffing);
}

}  // namespace

// A revert compares from the named revision to its first parent, a cherry-pick from its first
// parent to it.
MergeTask<DiffResult> recompute_revision_change_diff(ContextRef repository, const State& staged, MergeType type,
                                                     Hash current) {
  using R = MergeResult<DiffResult>;
  const bool picking = type == MergeType::CherryPick;
  const char* key = picking ? "cherry-picked-from" : "reverted-from";
  const char* opening_context = picking ? "deserializing cherry-picked-from state" : "deserializing reverted-from state";
  Hash named;
  if (!staged.metadata_hash().is_zero()) {
    auto reading = metadata::Metadata::deserialize(repository, staged.metadata_hash());
    auto read = step(co_await std::move(reading), "loading staged revision metadata");
    if (!read) co_return R(Err(std::move(read).error()));
    if (auto from = read.value().get_hash(key)) named = from.value();
  }
  if (named.is_zero()) {
    const char* missing = picking ? "the cherry-pick in progress names no picked revision"
                                  : "the revert in progress names no reverted revision";
    co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError::internal(missing), opening_context)));
  }
  auto opening = State::deserialize(repository, named);
  auto opened = step(co_await std::move(opening), opening_context);
  if (!opened) co_return R(Err(std::move(opened).error()));
  const Hash revision = opened.value()->revision(), parent = opened.value()->parent_self();
  Diff3Options options;
  options.include_identical = true;
  auto diffing = picking ? diff3_collect(repository, parent, revision, current, std::move(options))
                         : diff3_collect(repository, revision, parent, current, std::move(options));
  co_return step(co_await std::move(diffing), "running diff3");
}

MergeTask<commit::KeptFiles> files_changed_since_written_merge(ContextRef repository, const MergeRealization& record) {
  using R = MergeResult<commit::KeptFiles>;
  auto diffing = recorded_merge_diff(repository, record);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return R(Err(std::move(diff).error()));
  auto finding = files_changed_since_written(std::move(diff).value(), repository, record.type);
  co_return co_await std::move(finding);
}

MergeTask<std::set<std::string>> paths_changed_since_interrupted_merge(ContextRef repository,
                                                                       const MergeRealization& record,
                                                                       const std::set<std::string>& paths) {
  using R = MergeResult<std::set<std::string>>;
  auto diffing = recorded_merge_diff(repository, record);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return R(Err(std::move(diff).error()));
  auto listing = merge_path_versions(std::move(diff).value(), repository, record.type);
  auto versions = co_await std::move(listing);
  if (!versions) co_return R(Err(std::move(versions).error()));
  // A name is one path whatever its letter case: where the other side renamed a file in case,
  // the abort names it as this side spells it, the merge as the other side does.
  std::map<std::string, std::vector<fs::PathVersion>> by_name;
  for (auto& [path, at] : versions.value()) {
    auto relative = util::path::RelativePath::new_from_initial_path(path);
    if (!relative) continue;
    std::vector<fs::PathVersion>& named = by_name[std::string(relative.value().lowercase())];
    named.insert(named.end(), std::make_move_iterator(at.begin()), std::make_move_iterator(at.end()));
  }
  auto operation = fs::begin_working_copy_operation(repository);
  std::set<std::string> changed;
  for (const std::string& path : paths) {
    auto relative = util::path::RelativePath::new_from_initial_path(path);
    if (!relative) continue;
    auto found = by_name.find(std::string(relative.value().lowercase()));
    if (found == by_name.end()) continue;
    auto looking = fs::holds_own_leftover(repository, operation, relative.value(), found->second, true);
    const auto own = co_await std::move(looking);
    if (own && own.value()) continue;
    DRAV_LOG_WARN(kTarget, "Keeping " + path + " as the user has it: it holds neither the merge's bytes nor the local ones");
    changed.insert(path);
  }
  co_return R(std::move(changed));
}

}  // namespace drav_revision::merge
