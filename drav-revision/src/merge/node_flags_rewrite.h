#pragma once
// A node's flags in a staged state rewritten in place: bits set and cleared as given, where the
// staged marks' own rules (which carry a merge's conflict mark along) would keep what must go.
#include <cstdint>
#include <memory>

#include "drav_revision/merge/apply.h"

namespace drav_revision::merge {

// Sets the bits `set` and clears the bits `clear` of node `index` of `state` (in memory; the
// caller stores the state).
MergeTask<void> rewrite_flags(ContextRef repository, const std::shared_ptr<State>& state, std::uint32_t index,
                              std::uint16_t set, std::uint16_t clear);

}  // namespace drav_revision::merge
