#pragma once

// Gives a newly created "drav" project with a remote its repository: creates it, commits the
// project's files and pushes them to the remote. Project workspaces own this step; package
// creation calls it last and lets its errors through.

#include <filesystem>

namespace nalvo {

void initialize_new_project_drav_repository(const std::filesystem::path& package);

}  // namespace nalvo
