#pragma once

// Process-wide locks of the workspace manager, keyed by an absolute, lexically normal path.
// Each registry grows by one mutex per key ever used and lives until the process ends, so a
// returned reference stays valid.

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "nalvo/workspace/project_workspace.h"

namespace nalvo::workspace_detail {

// Serializes every read-modify-write of one project's workspaces.json.
std::mutex& workspaces_index_mutex(const std::filesystem::path& project);
// Serializes the comment operations and the review operations of one project: both rewrite
// reviews.json.
std::mutex& project_comment_index_mutex(const std::filesystem::path& project);
// Held for the whole preparation and use of a checkout that several callers share (the
// branch-index checkout, the main materialize checkout).
std::mutex& shared_checkout_mutex(const std::filesystem::path& checkout);

// The commit locks: head updates and restores of "main", and of every other workspace.
std::mutex& main_workspace_commit_mutex();
std::mutex& branch_workspace_commit_mutex();

// The stored workspaces of the index text, as read_workspaces_without_main reads them.
std::vector<ProjectWorkspace> parse_workspaces_index(const std::string& text);
// The index text of the stored workspaces (every one but "main"), as the index file holds it.
std::string workspaces_index_text(const std::vector<ProjectWorkspace>& workspaces);
// Reads the index (refusing an existing file that cannot be read), applies the change and
// writes it back, all under the project's index mutex.
void update_workspaces_index(const std::filesystem::path& project,
                             const std::function<void(std::vector<ProjectWorkspace>&)>& change);

}  // namespace nalvo::workspace_detail
