#pragma once

// The bare per-process checkout in which history, branch metadata, branch diff and archive
// calls run, so that they never touch a workspace's files.

#include <filesystem>
#include <string>

namespace nalvo::workspace_detail {

std::filesystem::path ensure_drav_metadata_checkout(const std::filesystem::path& project);
// "vesk.revision." + revision id + "." + field.
std::string revision_display_metadata_key(const std::string& revision_id, const std::string& field);

}  // namespace nalvo::workspace_detail
