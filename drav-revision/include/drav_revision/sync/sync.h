#pragma once
// Workspace sync: the working copy moved from its current revision to a named revision or to
// the local or remote latest of its branch (chosen from both latest revisions, the branch's
// divergence mark, their shared history and the force flag), the change written into the
// working directory, and the anchors and branch records moved to the target.
#include <optional>
#include <string>
#include <vector>

#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::revision::sync {

// The error set of a sync; its error events carry code -1.
using SyncError = fs::SyncError;

struct SyncOptions {
    std::vector<std::string> root_files;
    std::vector<std::string> dependency_tags;
    std::optional<std::string> revision;  // a revision specifier; none: the branch's latest
    std::uint32_t dependency_depth_limit = 0;
    bool forward_changes = false;
    bool reset = false;  // a staged state does not stop the sync, and the target is written again
    bool dependency_recursive = false;
};

// Runs inside a call's execution context holding the repository's write token; sends events
// 176 and 179 (and the realization's 177 and 178).
fs::SyncTask<void> sync(SyncOptions options, repository::RepositoryRef repository);

}  // namespace drav_revision::revision::sync
