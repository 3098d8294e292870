#pragma once

// A stable content identity for a project file: the library's identity of the file when it
// lies in a repository working copy, else "sha256:" and the digest of its bytes. Library
// lookups are batched per repository on a background worker and cached for the process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalvo {

std::optional<std::string> project_file_content_hash(const std::filesystem::path& path);
std::optional<std::string> cached_project_file_content_hash(const std::filesystem::path& path);
void prewarm_project_file_content_hashes(const std::vector<std::filesystem::path>& paths);
void disable_drav_file_identity_lookups();
bool drav_file_identity_lookups_disabled();

}  // namespace nalvo
