#pragma once
// Whether one side's last change of a path already reached the other side through a merge:
// then a conflict at that path is not a real one, since the other side holds the change and
// built on it. The revision that last modified the path on this side is compared with the
// newest revision of the other side's file history that was merged in from this side's branch.
#include <cstdint>
#include <optional>

#include "drav_base/types/hash.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/state/state.h"

namespace drav_revision::merge {

using change::NodeChange;
using state::State;
using state::StateTask;

struct RevisionPoint {
  drav_base::Hash revision;
  std::uint64_t number = 0;
};

StateTask<RevisionPoint> find_last_modified_revision(NodeChange this_change, std::shared_ptr<State> base);
StateTask<std::optional<RevisionPoint>> find_last_merged_revision(NodeChange other_change,
                                                                  drav_base::Context this_branch,
                                                                  drav_base::Context other_branch,
                                                                  std::shared_ptr<State> base);
StateTask<bool> is_last_change_merged(drav_base::Context this_branch, drav_base::Context other_branch,
                                      std::shared_ptr<State> base, NodeChange this_change, NodeChange other_change);

// The branch a revision state was made on (its metadata's "branch"); zero when it names none.
StateTask<drav_base::Context> revision_branch(state::RepositoryRef repository, std::shared_ptr<State> state);

}  // namespace drav_revision::merge
