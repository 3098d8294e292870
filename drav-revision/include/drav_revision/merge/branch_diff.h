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

using DiffNodeRecord = DravBranchDiffNodeData;
using DiffConflictRecord = DravBranchDiffConflictEventData;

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
struct drav_revision::interface::RecordFields<DravBranchDiffNodeData> {
  static constexpr std::string_view name = "DravBranchDiffNodeData";
  static constexpr auto fields = std::make_tuple(field("path", &DravBranchDiffNodeData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravBranchDiffConflictEventData> {
  static constexpr std::string_view name = "DravBranchDiffConflictEventData";
  static constexpr auto fields = std::make_tuple(field("first", &DravBranchDiffConflictEventData::first),
                                                 field("second", &DravBranchDiffConflictEventData::second));
};
