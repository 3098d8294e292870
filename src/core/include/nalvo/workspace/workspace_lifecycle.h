#pragma once

// Creating a workspace as a branch off its parent, recording a workspace's current files as a
// new head revision, and archiving a workspace.

#include <filesystem>
#include <string>
#include <vector>

#include "nalvo/workspace/project_workspace.h"

namespace nalvo {

ProjectWorkspace create_project_workspace(const std::filesystem::path& project, const std::filesystem::path& scene,
                                          const std::string& parent_id, const std::string& name,
                                          const std::string& author);
// Commits the workspace's files (all visible ones, or the changed project-relative paths) as
// the branch's new head, records it in the branch metadata and the index, and pushes.
void update_project_workspace_head(const std::filesystem::path& project, const std::string& workspace_id,
                                   const std::filesystem::path& source_checkout,
                                   const std::vector<std::string>& changed_paths, const std::string& author,
                                   const std::string& summary);
// Marks the index record archived at once; the branch is archived in the background.
void archive_project_workspace(const std::filesystem::path& project, const std::string& workspace_id);

// Sets up the repository of a project created on this machine (the declaration lives with
// the project package) and of an imported project that the remote does not know yet.
void initialize_project_drav_repository(const std::filesystem::path& project);

}  // namespace nalvo
