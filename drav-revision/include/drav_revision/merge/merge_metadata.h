#pragma once
// Metadata that follows a merge: the per-file metadata reference of every changed path and
// the revision metadata are carried from the state whose metadata wins into the state being
// built. Also the kind of merge a state is in, read from its header.
#include <cstdint>
#include <memory>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/state/state.h"

namespace drav_revision::merge {

using change::NodeChange;
using state::RepositoryRef;
using state::State;
using state::StateTask;

enum class MergeType : std::uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };

// Cherry-pick, then revert, then merge bit; a state with a link merge in progress is a merge.
MergeType get_merge_type(const State& state);

// How a merge of metadata works through its paths: each in a task of its own, all at once, so
// that their lookups and block loads overlap (what a merge does), or one after another.
enum class PathOrder : std::uint8_t { in_tasks, one_after_another };

// Copies each changed path's metadata reference from `source` into `target` (paths missing on
// either side are skipped), then the revision metadata. The first failure is returned once
// every path has been tried; the revision metadata is then left as it was.
StateTask<void> merge_metadata(RepositoryRef repository, std::vector<NodeChange> changes,
                               std::shared_ptr<State> source, std::shared_ptr<State> target,
                               PathOrder order = PathOrder::in_tasks);
StateTask<void> merge_file_metadata(RepositoryRef repository, std::shared_ptr<State> source,
                                    std::shared_ptr<State> target, NodeChange change);
void merge_revision_metadata(const State& source, State& target);

// The changes of a merge whose file metadata comes from the merged-in side: those whose new
// version does not already lie in the target revision. A target change the comparison let
// through keeps the target's own, newer file metadata.
std::vector<NodeChange> changes_taking_source_metadata(const std::vector<NodeChange>& changes,
                                                       const drav_base::Hash& target_revision);

}  // namespace drav_revision::merge
