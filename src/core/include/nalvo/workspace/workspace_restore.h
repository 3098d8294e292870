#pragma once

// Brings a workspace back to an earlier revision of its branch as a new revision on top of
// the head, pushes it and rewrites the workspace's live files, checking every step byte for
// byte against a frozen copy of the chosen state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace nalvo {

struct ProjectWorkspaceRestoreResult {
  std::string workspace_id;
  std::string target_revision_id;
  std::string previous_head;
  std::string new_head;
  std::uint64_t new_revision_number = 0;
  std::uint64_t restored_file_count = 0;
  bool restored = false;
};

ProjectWorkspaceRestoreResult restore_project_workspace_revision(
    const std::filesystem::path& project, const std::string& workspace_id, const std::string& target_revision,
    const std::string& expected_head, const std::string& author, const std::string& summary,
    const std::string& expected_project_id,
    const std::function<void(const std::filesystem::path&)>& on_historical_checkout);

}  // namespace nalvo
