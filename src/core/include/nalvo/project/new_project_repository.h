#pragma once

// Gives a newly created "drav" project with a remote its repository: creates it, commits the
// project's files and pushes them to the remote. Project workspaces own this step and install
// it when they are part of the program; package creation calls it last and lets its errors
// through (without workspaces it fails, so a project never only looks connected).

#include <filesystem>

namespace nalvo {

void initialize_new_project_drav_repository(const std::filesystem::path& package);

using NewProjectRepositoryInitializer = void (*)(const std::filesystem::path& package);
void install_new_project_repository_initializer(NewProjectRepositoryInitializer initializer);

}  // namespace nalvo
