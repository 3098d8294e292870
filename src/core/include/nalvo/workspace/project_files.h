#pragma once

// Comparing two project trees file by file and writing chosen files back into a live project
// with verification.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nalvo {

// The visible project-relative paths whose bytes differ between the two roots (or that exist
// on one side only), in byte order.
std::vector<std::string> differing_project_workspace_files(const std::filesystem::path& historical,
                                                           const std::filesystem::path& live);
// Writes (or removes) each path of the list from source into live, each file through a
// temporary name, and reads it back; returns the number of paths handled.
std::uint64_t materialize_project_workspace_files_checked(const std::filesystem::path& source,
                                                          const std::filesystem::path& live,
                                                          const std::vector<std::string>& paths);

}  // namespace nalvo
