#pragma once

// The process-wide cache of the project repository's branch listing and the lookups the other
// workspace operations make through it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/workspace/project_workspace.h"

namespace nalvo::workspace_detail {

ProjectWorkspace main_workspace(const std::filesystem::path& project);
void sort_workspaces_for_picker(std::vector<ProjectWorkspace>& workspaces);
std::vector<ProjectWorkspace> local_workspace_index(const std::filesystem::path& project, bool include_archived);
std::optional<std::vector<ProjectWorkspace>> cached_drav_branch_index(const std::filesystem::path& project,
                                                                     bool include_archived);
void reconcile_local_workspaces_with_drav(std::vector<ProjectWorkspace>& local,
                                          const std::vector<ProjectWorkspace>& branches, bool include_archived);
std::vector<ProjectWorkspace> refreshed_drav_workspace_index(const std::filesystem::path& project,
                                                             bool include_archived);
std::vector<ProjectWorkspace> query_drav_branch_index_workspaces(const std::filesystem::path& project);
void invalidate_drav_branch_index_cache(const std::filesystem::path& project);
// Whether a background refresh of the project's branch index is running (a caller that is
// about to end the process waits for it, so no library call is cut off at exit).
bool drav_branch_index_refreshing(const std::filesystem::path& project);
std::optional<ProjectWorkspace> find_project_workspace_fresh(const std::filesystem::path& project,
                                                             const std::string& id, bool include_archived);

}  // namespace nalvo::workspace_detail
