#pragma once

// Comparing two workspace branches, merging one into another, and bringing the latest files
// of a workspace branch into that workspace's folder (for "main", on into the project).

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo {

struct ProjectWorkspaceDiffEntry {
  std::string path;    // project-relative, as the library reports it
  std::string change;  // "add", "delete", "move", "copy" or "modify"
  bool conflict = false;
};

std::vector<ProjectWorkspaceDiffEntry> diff_project_workspaces(const std::filesystem::path& project,
                                                               const std::string& source_id,
                                                               const std::string& target_id);
// Throws "merge has conflicts" followed by ": " and each conflicting path.
void merge_project_workspace_into(const std::filesystem::path& project, const std::string& source_id,
                                  const std::string& target_id, const std::string& message);
void sync_project_workspace_files(const std::filesystem::path& project, const std::string& workspace_id,
                                  const std::vector<std::string>& paths, bool reset);
// The folder holding a workspace's files: the project's repository for "main", else its checkout.
std::filesystem::path project_workspace_checkout_root(const std::filesystem::path& project,
                                                      const std::string& workspace_id);

}  // namespace nalvo
