#include "nalvo/workspace/workspace_scene.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/workspace_history.h"
#include "nalvo/workspace/workspace_listing.h"
#include "workspace_branch_index.h"
#include "workspace_checkouts.h"
#include "workspace_files.h"
#include "workspace_scene_paths.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

constexpr std::string_view kPreviewPrefix = "history-preview--";

bool alnum_run(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

namespace workspace_detail {

fs::path resolve_workspace_base_scene(const fs::path& project, const ProjectWorkspace& workspace) {
  fs::path scene = workspace.base_scene.empty() ? resolve_project_scene_path(project) : fs::path(workspace.base_scene);
  if (scene.is_relative()) scene = absolute_normalized(project) / scene;
  return absolute_normalized(scene);
}

fs::path canonical_workspace_scene_uri(const fs::path& project, const ProjectWorkspace& workspace,
                                       const fs::path& scene) {
  const fs::path root = absolute_normalized(project);
  fs::path s = scene.empty() ? resolve_workspace_base_scene(root, workspace) : absolute_normalized(scene);
  std::error_code error;
  const fs::path a = fs::weakly_canonical(s, error);
  fs::path relative;
  if (!error) {
    const fs::path b = fs::weakly_canonical(root, error);
    if (!error) relative = fs::relative(a, b, error).lexically_normal();
  }
  const bool usable = !error && !relative.empty() &&
                      std::none_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; });
  if (usable) {
    std::vector<fs::path> parts(relative.begin(), relative.end());
    if (parts.size() >= 4 && parts[0] == ".derived" && parts[1] == "drav-workspaces") {
      fs::path mapped = root;
      for (std::size_t i = 3; i < parts.size(); ++i) mapped /= parts[i];
      s = mapped;
    }
  }
  return absolute_normalized(s);
}

}  // namespace workspace_detail

std::string history_preview_workspace_id(const std::string& workspace_id, const std::string& revision_id) {
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  if (!is_valid_workspace_id(id) || !alnum_run(revision_id)) {
    throw std::runtime_error("invalid workspace history preview scope");
  }
  return std::string(kPreviewPrefix) + id + "--" + revision_id;
}

bool parse_history_preview_workspace_id(const std::string& text, std::string& workspace_id, std::string& revision_id) {
  if (text.size() <= 16 || text.compare(0, kPreviewPrefix.size(), kPreviewPrefix) != 0) return false;
  const std::size_t separator = text.rfind("--");
  if (separator == std::string::npos || separator < 18) return false;
  if (separator + 2 >= text.size()) return false;
  workspace_id = text.substr(kPreviewPrefix.size(), separator - kPreviewPrefix.size());
  revision_id = text.substr(separator + 2);
  return is_valid_workspace_id(workspace_id) && alnum_run(revision_id);
}

ProjectWorkspaceResolution resolve_project_workspace_scene(const fs::path& project, const fs::path& scene,
                                                           const std::string& workspace_id) {
  std::string preview_workspace, preview_revision;
  if (parse_history_preview_workspace_id(workspace_id, preview_workspace, preview_revision)) {
    return resolve_project_workspace_revision_scene(project, scene, preview_workspace, preview_revision);
  }
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  require_workspace_folder_id(id);
  if (id != "main") require_project_remote(root);
  std::optional<ProjectWorkspace> record = find_project_workspace(root, id, false);
  if (!record) {
    if (id == "main" || !project_has_drav_remote(root)) throw std::runtime_error("workspace not found: " + id);
    ProjectWorkspace synthesized;
    synthesized.id = id;
    synthesized.name = id;
    synthesized.parent_id = "main";
    const fs::path s0 = scene.empty() ? resolve_project_scene_path(root) : absolute_normalized(scene);
    synthesized.base_scene = relative_to_project(root, s0).generic_string();
    record = synthesized;
  }
  ProjectWorkspaceResolution result;
  result.project_root = root;
  result.workspace_id = id;
  result.scene_uri = canonical_workspace_scene_uri(root, *record, scene);
  if (id == "main") {
    result.checkout_root = root;
    result.scene_path = result.scene_uri;
    return result;
  }
  require_project_remote(root);
  result.checkout_root = ensure_drav_checkout_for_workspace(root, id, result.scene_uri);
  result.scene_path = absolute_normalized(result.checkout_root / scene_relative_path(root, result.scene_uri));
  return result;
}

ProjectWorkspaceResolution resolve_project_workspace_revision_scene(const fs::path& project, const fs::path& scene,
                                                                    const std::string& workspace_id,
                                                                    const std::string& revision_id) {
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  const std::string preview_id = history_preview_workspace_id(id, revision_id);
  const std::optional<ProjectWorkspace> record = find_project_workspace_fresh(root, id, false);
  if (!record) throw std::runtime_error("workspace branch does not exist: " + id);
  const std::vector<ProjectWorkspaceRevision> history = list_project_workspace_revisions(root, id, 500);
  if (std::none_of(history.begin(), history.end(),
                   [&](const ProjectWorkspaceRevision& r) { return r.revision_id == revision_id; })) {
    throw std::runtime_error("target revision is not in this workspace's history");
  }
  static std::mutex* preview_mutex = new std::mutex;
  std::lock_guard lock(*preview_mutex);
  const fs::path base_scene = resolve_workspace_base_scene(root, *record);
  const fs::path folder = workspace_checkout_base(root) / ".history-preview" / normalize_workspace_id(id) / revision_id;
  const fs::path checkout = folder / workspace_process_token();
  const fs::path marker = folder / ("." + workspace_process_token() + ".ready");
  const fs::path chosen = scene.empty() ? base_scene : canonical_workspace_scene_uri(root, *record, scene);
  const fs::path relative = scene_relative_path(root, chosen);
  if (!(regular_file(marker) && regular_file(checkout / relative))) {
    remove_tree_quietly(checkout);
    std::error_code ignored;
    fs::remove(marker, ignored);
    ensure_drav_branch_checkout(root, checkout, base_scene, id);
    sync_drav_checkout(checkout, project_drav_remote_url(root), revision_id, {}, true, "drav_revision_sync");
    if (!regular_file(checkout / relative)) {
      throw std::runtime_error("scene does not exist in the selected historical revision");
    }
    try {
      write_text_file_atomically(marker, revision_id + "\n");
    } catch (const std::exception&) {
      // Without a marker the next resolution rebuilds the checkout; nothing is lost.
    }
  }
  std::string live_id, historical_id;
  try {
    live_id = read_project(root).manifest.id;
    historical_id = read_project(checkout).manifest.id;
  } catch (const std::exception&) {
    historical_id.clear();
  }
  if (!is_valid_project_id(live_id) || live_id != historical_id) {
    std::error_code ignored;
    fs::remove(marker, ignored);
    throw std::runtime_error("history preview refused because that revision belongs to a different Vesk project");
  }
  ProjectWorkspaceResolution result;
  result.project_root = root;
  result.workspace_id = preview_id;
  result.checkout_root = checkout;
  result.scene_uri = absolute_normalized(root / relative);
  result.scene_path = absolute_normalized(checkout / relative);
  return result;
}

}  // namespace nalvo
