#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo::workspace_detail {

// Stages the paths in the checkout and commits them; returns the new head's revision id (or,
// when nothing was staged, the one staging reported) and sets *committed when a revision was
// made. No paths: nothing is called and the result is empty.
std::string drav_stage_and_commit(const std::filesystem::path& checkout, const std::vector<std::string>& paths,
                                  const std::string& remote_url, const std::string& message, bool* committed);

// The changed visible project files of a checkout as absolute paths inside it, sorted.
std::vector<std::string> drav_changed_project_paths(const std::filesystem::path& checkout,
                                                    const std::string& remote_url);

}  // namespace nalvo::workspace_detail
