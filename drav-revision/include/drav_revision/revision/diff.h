#pragma once
// Two revisions compared path by path: one kind 162 per changed path, sorted by the bytes of
// the path, sent once the whole comparison has finished. The working directory is not read.
#include <optional>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::revision {

// `target` empty: the working copy's current revision (an empty tree when there is none).
// `paths` absent: the whole tree.
drav_base::runtime::Task<drav_base::Result<void, RevisionDiffError>> diff(
    repository::RepositoryRef repository, std::string source, std::string target,
    std::optional<std::vector<util::path::RelativePath>> paths);

}  // namespace drav_revision::revision
