#pragma once
// Path-restricted comparisons run as one task per path: revision states against each other,
// streamed into the caller's bounded channel, and the working tree against states, collected
// into one list sorted by path. Every task ends before an error is reported.
#include <optional>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/channel.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::diff {

using DiffError = drav_error_set::ErrorSet<drav_base::error::InvalidArguments>;
using DiffMessage = drav_base::Result<change::NodeChange, DiffError>;
using DiffSender = drav_base::runtime::Sender<DiffMessage>;

// `paths` absent: the whole tree once; present and empty: nothing.
drav_base::runtime::Task<drav_base::Result<void, DiffError>> diff_revision_paths(
    std::optional<std::vector<util::path::RelativePath>> paths, state::RepositoryRef repository,
    std::shared_ptr<state::State> source, std::shared_ptr<state::State> target, DiffSender sender);

// Each path in `known` or on disk scanned against `other` (paths in neither are reported as
// ignored, kind 130); the changes of all paths sorted by path.
drav_base::runtime::Task<drav_base::Result<std::vector<change::NodeChange>, DiffError>> diff_filesystem_paths(
    std::optional<std::vector<util::path::RelativePath>> paths, state::RepositoryRef repository,
    std::shared_ptr<state::State> known, std::shared_ptr<state::State> other);

}  // namespace drav_revision::diff
