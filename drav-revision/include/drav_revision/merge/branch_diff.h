#pragma once
// What merging one branch into another would bring, without changing anything: the latest
// revision of each branch (the local head, or the server's when it is ahead), their three-way
// comparison, and every change and conflict of it sent as events once the whole result is known.
#include <string>

#include "drav.h"
#include "drav_revision/branch/errors.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::merge {

// Event kinds of the branch diff.
inline constexpr std::uint32_t kBranchDiffStart = 20, kBranchDiffChangeCount = 21, kBranchDiffChange = 22,
                               kBranchDiffChangesEnd = 23, kBranchDiffConflictCount = 24, kBranchDiffConflict = 25,
                               kBranchDiffConflictsEnd = 26, kBranchDiffEnd = 27;

struct DiffNodeRecord {
  std::uint32_t action;
  DravString path;
  std::uint8_t automerged;
};
static_assert(sizeof(DiffNodeRecord) == 32);
struct DiffConflictRecord {
  DiffNodeRecord first;
  DiffNodeRecord second;
};

// The event record of one change: its file action, its path ("/" appended for a directory) and
// whether a text merge settled it.
DiffNodeRecord diff_node_data(const NodeChange& change);

// Events 20 to 27: start, the change count, one record per change, end of changes, the conflict
// count, two records per conflict (the pair's first change first), end of conflicts, end.
void dispatch_diff_events(const DiffResult& result);

// The branch diff call's operation: `source` empty stands for the working copy's branch, `path`
// empty for the whole tree. Runs inside a call's execution context.
drav_base::runtime::Task<drav_base::Result<void, branch::BranchError>> branch_diff(
    repository::RepositoryRef repository, std::string source, std::string target, std::string path,
    bool auto_resolve);

}  // namespace drav_revision::merge

template <>
struct drav_revision::interface::RecordFields<drav_revision::merge::DiffNodeRecord> {
  static constexpr std::string_view name = "DravBranchDiffNodeData";
  static constexpr auto fields = std::make_tuple(field("path", &drav_revision::merge::DiffNodeRecord::path));
};

template <>
struct drav_revision::interface::RecordFields<drav_revision::merge::DiffConflictRecord> {
  static constexpr std::string_view name = "DravBranchDiffConflictData";
  static constexpr auto fields = std::make_tuple(field("first", &drav_revision::merge::DiffConflictRecord::first),
                                                 field("second", &drav_revision::merge::DiffConflictRecord::second));
};
