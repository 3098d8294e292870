#pragma once

// Which files of a project folder are the user's (visible) and the copying of them between a
// project folder and a checkout. Tool, build and workspace-manager folders are hidden.

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo::workspace_detail {

bool project_relative_path_is_hidden(const std::filesystem::path& relative);
// Not empty, not rooted, not starting with "..", not hidden (after lexical normalization).
bool is_valid_selected_path(const std::filesystem::path& relative);
// The visible regular files below the root as relative texts, sorted by byte order.
std::vector<std::string> visible_project_files(const std::filesystem::path& root);
// The target's visible files become the source's; hidden files of the target stay.
void mirror_visible_project_files(const std::filesystem::path& source, const std::filesystem::path& target);
// Each listed path is copied from source to target, or removed from target when absent.
void mirror_selected_project_files(const std::filesystem::path& source, const std::filesystem::path& target,
                                   const std::vector<std::string>& paths);

}  // namespace nalvo::workspace_detail
