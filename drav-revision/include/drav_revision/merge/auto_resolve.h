#pragma once
// Settling conflicts without the user: the three versions of a conflicting text file are read
// from the store and merged line by line in memory; when no conflict block remains, the path is
// carried over as the target's change flagged ConflictAutomerged. The merged text itself is not
// kept: realizing the merge writes it again.
#include <optional>

#include "drav_revision/merge/diff3.h"

namespace drav_revision::merge {

// The target change flagged ConflictAutomerged when the text merge is clean; nothing when the
// paths differ, a side is not a file, theirs is not text, or conflict blocks remain. Fails only
// when a side's node block cannot be loaded.
StateTask<std::optional<NodeChange>> try_auto_resolve_conflict(const NodeChange& source, const NodeChange& target);

// Tries every conflict of a result in order; a settled one moves to the end of the changes.
StateTask<void> auto_resolve_conflicts(DiffResult& result);

}  // namespace drav_revision::merge
