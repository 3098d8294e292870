#pragma once
// Amend: the revision the working copy stands on gets new revision metadata (its message, and
// the caller as its committer) and the copy takes its place as the branch's latest revision
// and the working copy's current revision. The tree, parents and number stay. The working copy
// must stand on the branch's latest revision; otherwise later revisions would drop off the
// branch, so amend refuses with BranchAdvanced and writes nothing.
#include <optional>
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

// `message` absent keeps the revision's message; present (even empty) replaces it. Sends kind
// 159 for the amended revision and its metadata as kind 3 events.
drav_base::runtime::Task<drav_base::Result<void, AmendRevisionError>> amend(repository::RepositoryRef repository,
                                                                            std::optional<std::string> message);

}  // namespace drav_revision::revision
