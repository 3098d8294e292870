#pragma once
// The three-way comparison under every merge: a base state, a source state (theirs, merged
// in) and a target state (mine, receiving the merge). Each path changed on one side only is a
// change to carry over; a path changed on both sides is identical or a conflict.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/state/state.h"

namespace drav_revision::merge {

using change::NodeChange;
using state::RepositoryRef;
using state::State;
using state::StateTask;
using util::path::RelativePath;

struct Diff3Summary {
  drav_base::Hash base;
  drav_base::Hash source;
  drav_base::Hash target;
};

// A conflict: the source change (base to theirs) first, the target change (base to mine)
// second; a conflict of the move pass holds the move first.
using ConflictPair = std::pair<NodeChange, NodeChange>;

struct DiffResult {
  std::vector<NodeChange> changes;
  std::vector<ConflictPair> conflicts;
  Diff3Summary summary;
};

struct Diff3Options {
  // Compare only the subtree at this path.
  std::optional<RelativePath> path;
  // Send a path changed identically on both sides as a change (merges need it).
  bool include_identical = false;
  // Fail with Oversized beyond this many source changes.
  std::optional<std::size_t> source_cap;
};

// Below this many source changes the target walk is narrowed to the source paths.
inline constexpr std::size_t kNarrowedTargetWalkLimit = 10000;

// Compares three loaded states.
StateTask<DiffResult> diff3_states(RepositoryRef repository, std::shared_ptr<State> base,
                                   std::shared_ptr<State> source, std::shared_ptr<State> target,
                                   Diff3Options options);
// Loads the three revisions (all-zero: an empty state) and compares them.
StateTask<DiffResult> diff3_collect(RepositoryRef repository, drav_base::Hash base, drav_base::Hash source,
                                    drav_base::Hash target, Diff3Options options);

// The filter that lets the target walk see only the paths of the sorted source changes; nothing
// when a path cannot stand for itself as a pattern (glob characters, a leading '!') or a
// pattern is refused, and the repository's own filter is used instead.
std::optional<filter::Filter> filter_from_source_changes(const std::vector<NodeChange>& changes);

// The mode a change gives a file that stays a file, when it differs from the base's; nothing
// when the mode stayed or either side is not a file. A file that both sides changed in place
// takes the source side's changed mode, else the target side's (one bit: when both changed
// it, they changed it the same way).
std::optional<std::uint16_t> changed_mode(const NodeChange& change);

// The lineages (address contexts) of the base's files that each side took away from their places.
struct LineagesLeft {
  std::unordered_set<drav_base::Context> by_source;
  std::unordered_set<drav_base::Context> by_target;
};

// Settles moves against the other side's changes of their old path: a pure move and a change of
// its old path make one change, the file at the new path with the changed content and mode; a
// move that also changed content, or a deletion of its old path, and the other change become a
// conflict. `source` is the source state, which tells the two sides' changes apart; `left`, the
// lineages of the base's files each side took from their places, tells another file of the base
// that a side moved into the old path apart from the moved file changed there.
void apply_move_from_path_pass(std::vector<NodeChange>& changes, std::vector<ConflictPair>& conflicts,
                               const std::shared_ptr<State>& source, const LineagesLeft& left);

}  // namespace drav_revision::merge
