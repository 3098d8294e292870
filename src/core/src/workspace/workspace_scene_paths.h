#pragma once

// The canonical form of a scene path, which does not depend on the checkout it points into,
// and a workspace's base scene as an absolute path.

#include <filesystem>

#include "nalvo/workspace/project_workspace.h"

namespace nalvo::workspace_detail {

std::filesystem::path resolve_workspace_base_scene(const std::filesystem::path& project,
                                                   const ProjectWorkspace& workspace);
std::filesystem::path canonical_workspace_scene_uri(const std::filesystem::path& project,
                                                    const ProjectWorkspace& workspace,
                                                    const std::filesystem::path& scene);

}  // namespace nalvo::workspace_detail
