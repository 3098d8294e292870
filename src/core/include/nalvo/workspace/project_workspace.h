#pragma once

// A project's workspaces are branches of the project's version-control repository. The
// project keeps the workspaces other than "main" in a local index, Workspaces/workspaces.json,
// beside the review and comment indexes; "main" is built in code and never stored.

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo {

struct ProjectWorkspace {
  std::string id;          // the branch name; "main" for the main workspace
  std::string name;        // display name
  std::string parent_id;   // the workspace it was made from
  std::string base_scene;  // relative to the project folder
  std::string head_key;    // 64 lower-case hex digits of the branch head, or empty
  bool archived = false;
  std::string created_at;  // milliseconds since the Unix epoch, decimal
  std::string updated_at;  // the picker orders by it
  std::string author;
};

// Lower-case ASCII letters and digits with single "-" between runs of anything else, at most
// 63 characters; "workspace" when nothing is left.
std::string normalize_workspace_id(std::string text);
// 1 to 63 ASCII letters, digits, "_" or "-", starting with a letter or digit.
bool is_valid_workspace_id(const std::string& text);
// One label per workspace: its name, made unique among workspaces whose labels collide by an
// ordinal taken from their ids ("Feature 1", "Feature 2") or by the id ("Design (alpha)").
std::vector<std::string> project_workspace_display_names(const std::vector<ProjectWorkspace>& workspaces);

std::filesystem::path project_workspaces_index_path(const std::filesystem::path& project);
std::filesystem::path project_reviews_index_path(const std::filesystem::path& project);
std::filesystem::path project_comments_index_path(const std::filesystem::path& project);

// The stored workspaces in file order; entries without a valid id, and "main", are left out.
// A missing or unreadable index reads as empty.
std::vector<ProjectWorkspace> read_workspaces_without_main(const std::filesystem::path& project);
// Rewrites the index whole through a temporary file and a rename; "main" is never written.
void write_workspaces_without_main(const std::filesystem::path& project,
                                   const std::vector<ProjectWorkspace>& workspaces);

}  // namespace nalvo
