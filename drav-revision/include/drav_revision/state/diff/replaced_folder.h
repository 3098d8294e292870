#pragma once
// A folder replaced by a file at its path, as a comparison reports it: one deletion at the
// folder's path whose arriving side is the file.
#include <vector>

#include "drav_revision/change/node_change.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

// Whether `change` is such a replacement.
bool replaces_folder(const change::NodeChange& change);

// The deletions of the entries the replaced folder held, deepest last, the folder itself left
// out: what a caller that names every deleted path reports, and what a working tree loses
// before the file can be written.
StateTask<std::vector<change::NodeChange>> replaced_folder_entries(const change::NodeChange& change);

}  // namespace drav_revision::state
