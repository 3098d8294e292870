#pragma once
// The children of a folder node with their records and names, for the walks over a state's
// subtree that the merge's abort and restore steps make.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drav_revision/merge/apply.h"
#include "drav_revision/node/node.h"

namespace drav_revision::merge {

struct NamedChild {
  std::uint32_t index = 0;
  node::Node record;
  std::string name;
};

// The children of node `directory` in stored order; a child whose record or name cannot be
// read fails the listing.
MergeTask<std::vector<NamedChild>> named_children(ContextRef repository, const std::shared_ptr<State>& state,
                                                  std::uint32_t directory);

}  // namespace drav_revision::merge
