#pragma once

// The workspace list of a project: "main" and the local index, reconciled with the branches
// of the project's repository when the project has a remote. Branch listings are slow, so a
// process-wide cache holds the last one; a plain listing never waits for the library.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/workspace/project_workspace.h"

namespace nalvo {

// "main" first, the others by updatedAt, newest first. Starts a background refresh of the
// branch index when the cached one is stale; never raises library failures.
std::vector<ProjectWorkspace> list_project_workspaces(const std::filesystem::path& project, bool include_archived);
// Queries the repository's branches now; raises their failures.
std::vector<ProjectWorkspace> refresh_project_workspaces(const std::filesystem::path& project, bool include_archived);
// An empty id means "main"; looks in the local index and the cached branch index only.
std::optional<ProjectWorkspace> find_project_workspace(const std::filesystem::path& project, const std::string& id,
                                                       bool include_archived);

}  // namespace nalvo
