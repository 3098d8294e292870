#pragma once
// The phases of a status run (inner to status).
#include <memory>
#include <vector>

#include "drav_revision/repository/status.h"
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::repository::status {

// The totals of the tree under the paths, sent as kind 153.
StatusTask<void> count_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                             const std::vector<util::path::RelativePath>& paths);
// The changes between the current and the staged state, one task per path.
StatusTask<void> staged_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> current,
                              std::shared_ptr<state::State> staged, const std::vector<util::path::RelativePath>& paths,
                              std::shared_ptr<StatusSummaryStats> summary, StatusFlags flags);
// The working tree against the staged state, path after path.
StatusTask<void> filesystem_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                                  std::shared_ptr<state::State> current, state::ScanLayers mounts,
                                  const std::vector<util::path::RelativePath>& paths,
                                  std::shared_ptr<StatusSummaryStats> summary);

}  // namespace drav_revision::repository::status
