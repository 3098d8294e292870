#pragma once

// The project and workspace lists of the destination pickers: unusable and repeated entries
// dropped, missing names filled, the default workspace guaranteed, the current entry first,
// then by name without regard to ASCII case; the workspace tree by parents; and the pickers'
// fixed texts. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::client {

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string scene;
  std::string role;
  bool current = false;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct WorkspaceSummary {
  std::string id;
  std::string name;
  bool current = false;
  std::string parent_id;
  friend bool operator==(const WorkspaceSummary&, const WorkspaceSummary&) = default;
};

struct WorkspaceTreeRow {
  std::uint64_t index = 0;  // position in the list the rows were built from
  std::int32_t depth = 0;
  friend bool operator==(const WorkspaceTreeRow&, const WorkspaceTreeRow&) = default;
};

enum class DestinationKind : std::int32_t { project = 0, workspace = 1 };

struct DestinationPickerCopy {
  std::string_view title;
  std::string_view subtitle;
  std::string_view search_placeholder;
  std::string_view loading_label;
  std::string_view empty_title;
  std::string_view error_title;
  std::string_view primary_label;
  std::string_view current_label;
  std::string_view retry_label;
  std::string_view cancel_label;
  std::string_view create_label;
};

std::string project_display_name(const ProjectSummary& project);
std::string workspace_display_name(const WorkspaceSummary& workspace);
std::vector<ProjectSummary> normalize_projects(std::vector<ProjectSummary> projects);
std::vector<WorkspaceSummary> normalize_workspaces(std::vector<WorkspaceSummary> workspaces);
std::vector<WorkspaceSummary> reconcile_current_workspace(std::vector<WorkspaceSummary> workspaces,
                                                          std::string_view current_id);
std::vector<WorkspaceTreeRow> workspace_tree_rows(const std::vector<WorkspaceSummary>& workspaces);
const DestinationPickerCopy& destination_picker_copy(DestinationKind kind);
// Both pickers' texts as one line of JSON: {"project":{...},"workspace":{...}}.
std::string destination_experience_json();

}  // namespace nalvo::client
