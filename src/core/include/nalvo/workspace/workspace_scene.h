#pragma once

// Which scene file to load for a (project, scene, workspace) triple: the project's own for
// "main", the same scene inside the workspace's checkout otherwise, and inside a per-process
// checkout of an earlier revision for a history preview ("history-preview--W--R").

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo {

struct ProjectWorkspaceResolution {
  std::filesystem::path project_root;
  std::string workspace_id;  // or the history preview id
  std::filesystem::path checkout_root;
  std::filesystem::path scene_uri;   // canonical: inside the project folder when it belongs to it
  std::filesystem::path scene_path;  // the file to load, inside checkout_root
  std::string reserved_text;
  std::vector<std::string> reserved_list;
};

// Throws "invalid workspace history preview scope" for an invalid workspace id or a revision
// that is not a run of ASCII letters and digits.
std::string history_preview_workspace_id(const std::string& workspace_id, const std::string& revision_id);
bool parse_history_preview_workspace_id(const std::string& text, std::string& workspace_id, std::string& revision_id);
ProjectWorkspaceResolution resolve_project_workspace_scene(const std::filesystem::path& project,
                                                           const std::filesystem::path& scene,
                                                           const std::string& workspace_id);
ProjectWorkspaceResolution resolve_project_workspace_revision_scene(const std::filesystem::path& project,
                                                                    const std::filesystem::path& scene,
                                                                    const std::string& workspace_id,
                                                                    const std::string& revision_id);

}  // namespace nalvo
