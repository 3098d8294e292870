#pragma once

// The revisions of one workspace branch, newest first, with the display values the workspace
// manager stored for each revision in the branch's metadata.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nalvo {

struct ProjectWorkspaceRevision {
  std::string revision_id;  // 64 lower-case hex digits
  std::uint64_t revision_number = 0;
  std::string parent_revision_id;        // empty when none
  std::string other_parent_revision_id;  // empty when none
  std::string author;
  std::string created_at;  // milliseconds since the Unix epoch, decimal
  std::string summary;
  std::uint64_t changed_file_count = 0;
  bool current = false;  // the branch head as listed
};

// Limit 0 lists 50. Throws "workspace branch does not exist: " and the id, the remote
// message, "Drav history requires a valid Vesk project ID" or the history call's failure.
std::vector<ProjectWorkspaceRevision> list_project_workspace_revisions(const std::filesystem::path& project,
                                                                       const std::string& workspace_id,
                                                                       std::uint32_t limit);

}  // namespace nalvo
