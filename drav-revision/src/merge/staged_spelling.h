#pragma once
// A path a caller names in the merge in progress, read as the merge's state spells it. Names
// match whatever their letter case, as everywhere in the working copy ("readme.txt" names the
// merge's "README.txt"); what the working tree holds, the side files beside a conflict and the
// events that name the file all carry the state's spelling, so that is the one acted on.
#include <cstdint>
#include <memory>

#include "drav_revision/merge/apply.h"

namespace drav_revision::merge {

struct SpelledNode {
  std::uint32_t node = node::INVALID;  // INVALID where the state holds nothing at the path
  bool own = true;                     // in this repository's state, not a linked one
  state::NodeLink link;                // the state that holds the node
  util::path::RelativePath path;       // as the state spells it; as given inside a linked repository
};

// The node of `state` at `path` (node 0 for the root). Where one folder holds the name in two
// spellings (a merge's file deleted and another added in its name in another case), the one
// spelled as `path` spells it is taken.
MergeTask<SpelledNode> find_spelled(ContextRef repository, std::shared_ptr<State> state,
                                    util::path::RelativePath path);

}  // namespace drav_revision::merge
