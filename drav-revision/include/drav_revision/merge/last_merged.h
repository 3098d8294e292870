#pragma once
// Whether one side's last change of a path already reached the other side through a merge:
// then a conflict at that path is not a real one, since the other side holds the change and
// built on it. The revision that last modified the path on this side is compared with the
// newest revision of the other side's file history that was merged in from this side's branch.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

// The revision states that the history walks of one merge load: the walks of its conflicts
// step through the same few revisions, and each is read from the store once. A state that
// fails to load is not kept, so the next walk that needs it tries again.
class HistoryStates {
public:
  StateTask<std::shared_ptr<State>> load(state::RepositoryRef repository, drav_base::Hash revision);
  // File-history block `block_index` of `state`, read once per merge: the walks of paths that
  // lie side by side read the same blocks, which a state keeps only while someone holds them.
  // The state is held with its block, so that no other state takes its place in the table.
  StateTask<state::MetadataBlockRef> metadata_block(state::RepositoryRef repository, std::shared_ptr<State> state,
                                                    std::size_t block_index);

private:
  std::mutex mu_;
  std::map<std::pair<const void*, drav_base::Hash>, std::shared_ptr<State>> states_;
  std::map<std::pair<const State*, std::size_t>, std::pair<std::shared_ptr<State>, state::MetadataBlockRef>> blocks_;
};
using HistoryStatesRef = std::shared_ptr<HistoryStates>;

// Without `states`, each walk loads the states it needs for itself.
StateTask<RevisionPoint> find_last_modified_revision(NodeChange this_change, std::shared_ptr<State> base,
                                                     HistoryStatesRef states = nullptr);
StateTask<std::optional<RevisionPoint>> find_last_merged_revision(NodeChange other_change,
                                                                  drav_base::Context this_branch,
                                                                  drav_base::Context other_branch,
                                                                  std::shared_ptr<State> base,
                                                                  HistoryStatesRef states = nullptr);
StateTask<bool> is_last_change_merged(drav_base::Context this_branch, drav_base::Context other_branch,
                                      std::shared_ptr<State> base, NodeChange this_change, NodeChange other_change,
                                      HistoryStatesRef states = nullptr);

// The branch a revision state was made on (its metadata's "branch"); zero when it names none.
StateTask<drav_base::Context> revision_branch(state::RepositoryRef repository, std::shared_ptr<State> state);

}  // namespace drav_revision::merge
