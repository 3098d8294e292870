/*
 * Lists the revisions of one workspace branch, newest first, with display values filled in for a
 * history view. The listing checks the workspace, prepares a checkout used only for metadata
 * calls, asks Drav for the branch's revisions, then fetches the branch metadata and joins the two
 * by revision id. The revisions are required and a failure there throws, while the metadata is
 * optional. The checkout helper is also called by the archive thread of the workspace lifecycle
 * code, so it takes its own lock.
 */
#include "nalvo/workspace/workspace_history.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "workspace_branch_index.h"
#include "workspace_checkouts.h"
#include "workspace_files.h"
#include "workspace_metadata_checkout.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace workspace_detail {

// For revision "r1" and field "author" the key is "vesk.revision.r1.author". Head updates write
// these entries through the same function, so a changed format would hide the values already
// stored on branches.
std::string revision_display_metadata_key(const std::string& revision_id, const std::string& field) {
  return "vesk.revision." + revision_id + "." + field;
}

// Callers in one process share the folder, because its name carries the process token; the mutex
// keeps two of them from deleting and cloning it at once. The mutex is never destroyed, since a
// detached archive thread may still be in here at exit.
fs::path ensure_drav_metadata_checkout(const fs::path& project) {
  static std::mutex* mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  const fs::path root = absolute_normalized(project);
  const fs::path checkout = workspace_checkout_base(root) / ("metadata-" + workspace_process_token());
  const std::string id = read_project(root).manifest.id;
  if (!is_valid_project_id(id)) throw std::runtime_error("Drav history requires a valid Vesk project ID");
  const fs::path marker = checkout / ".vesk-project-id";
  std::error_code error;
  if (fs::exists(checkout / ".drav", error) && drav_checkout_uses_project_shared_store(root, checkout)) {
    remove_tree_quietly(checkout);
  }
  // The marker ties the clone to a project ID. A missing marker reads as empty text and so differs
  // from the ID: a clone that stopped before the marker was written is thrown away and made again.
  if (fs::exists(checkout / ".drav", error)) {
    const IndexText read = read_index_text(marker);
    if (read.unreadable || read.text != id) remove_tree_quietly(checkout);
  }
  clone_drav_checkout_if_needed(root, checkout, {}, false, true);
  if (read_text_file(marker) != id) write_text_file_atomically(marker, id);
  return checkout;
}

}  // namespace workspace_detail

std::vector<ProjectWorkspaceRevision> list_project_workspace_revisions(const fs::path& project,
                                                                       const std::string& workspace_id,
                                                                       std::uint32_t limit) {
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  // Archived workspaces are left out of this lookup, so asking for the history of one ends in the
  // error below.
  const std::optional<ProjectWorkspace> workspace = find_project_workspace_fresh(root, id, false);
  if (!workspace) throw std::runtime_error("workspace branch does not exist: " + id);
  require_project_remote(root);
  const std::string remote = project_drav_remote_url(root);
  const fs::path checkout = ensure_drav_metadata_checkout(root);

  DravWorkspaceState history;
  {
    const drav_globals_t globals = drav_remote_globals_for(checkout, remote);
    DravRevisionHistoryArgs args{};
    args.branch = drav_string_view(id);
    args.length = limit == 0 ? 50 : limit;
    args.only_branch = 1;
    const std::uint32_t status =
        drav_revision_history(&globals, &args, history.user_data(), &drav_workspace_callback);
    require_drav_success("drav_revision_history", status, history);
  }
  std::unordered_map<std::string, std::string> metadata;
  try {
    const drav_globals_t globals =
        remote.empty() ? drav_globals_for(checkout, "") : drav_remote_globals_for(checkout, remote);
    DravBranchMetadataGetArgs args{};
    args.branch = drav_string_view(id);
    DravWorkspaceState state;
    const std::uint32_t status =
        drav_branch_metadata_get(&globals, &args, state.user_data(), &drav_workspace_callback);
    require_drav_success("drav_branch_metadata_get", status, state);
    metadata = std::move(state.metadata);
  } catch (const std::exception&) {
    // Display values are a convenience: the revisions are listed without them.
    metadata.clear();
  }

  std::vector<ProjectWorkspaceRevision> revisions = std::move(history.revisions);
  // The highest revision number comes first, which makes the front element the head used to mark
  // the current revision.
  std::sort(revisions.begin(), revisions.end(),
            [](const ProjectWorkspaceRevision& a, const ProjectWorkspaceRevision& b) {
              return a.revision_number > b.revision_number;
            });
  const std::string head = revisions.empty() ? std::string() : revisions.front().revision_id;
  const auto value = [&](const std::string& revision, const char* field) {
    const auto found = metadata.find(revision_display_metadata_key(revision, field));
    return found == metadata.end() ? std::string() : found->second;
  };
  for (ProjectWorkspaceRevision& r : revisions) {
    r.author = value(r.revision_id, "author");
    r.created_at = value(r.revision_id, "createdAt");
    r.summary = value(r.revision_id, "summary");
    // A count of "12 files" parses as 12. Text without leading digits, or a number too large for
    // 64 bits, leaves the count that came with the revision.
    const std::string count = value(r.revision_id, "changedFileCount");
    if (!count.empty()) {
      std::uint64_t n = 0;
      const auto [ptr, error] = std::from_chars(count.data(), count.data() + count.size(), n);
      if (error == std::errc() && ptr != count.data()) r.changed_file_count = n;
    }
    r.current = !head.empty() && head == r.revision_id;
    // The workspace record describes the head alone, so its author and update time may stand in
    // for missing metadata on that revision but not on older ones.
    if (r.current) {
      if (r.author.empty()) r.author = workspace->author;
      if (r.created_at.empty()) r.created_at = workspace->updated_at;
    }
    if (r.author == "<unknown>" || r.author == "unknown") r.author.clear();
    // An empty or generic summary is replaced by one made from the count: 0 or 1 gives "Scene
    // updated", 3 gives "Updated 3 project files".
    if (r.summary.empty() || r.summary == "Nalvo workspace edit" || r.summary == "Workspace revision") {
      r.summary = r.changed_file_count < 2 ? std::string("Scene updated")
                                           : "Updated " + std::to_string(r.changed_file_count) + " project files";
    }
  }
  return revisions;
}

}  // namespace nalvo
