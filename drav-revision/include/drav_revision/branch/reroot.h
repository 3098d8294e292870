#pragma once
// Conflicts found in a linked repository carry paths relative to that repository; before they
// are realized in the parent working copy every path is moved under the link's path there.
#include <utility>
#include <vector>

#include "drav_revision/change/node_change.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::branch {

using ConflictEntry = std::pair<change::NodeChange, change::NodeChange>;

// Consumes the entries; the result keeps their order and count.
std::vector<ConflictEntry> reroot_conflicts(const util::path::RelativePath& link_path,
                                            std::vector<ConflictEntry> conflicts);

}  // namespace drav_revision::branch
