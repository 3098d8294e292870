/*
 * Commits workspace changes to Drav branches, and creates and archives workspaces. A head update
 * picks a checkout, copies the project files into it where needed, commits them, records metadata
 * and the local index entry, and pushes. Creating a workspace first runs a head update on the
 * parent, then branches from the result. Archiving changes the local index at once and leaves the
 * Drav branch to a background thread. Each successful operation drops the cached branch listing,
 * so that later listings do not merge with the state from before the change.
 */
#include "nalvo/workspace/workspace_lifecycle.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/workspace_listing.h"
#include "project_tree.h"
#include "workspace_branch_index.h"
#include "workspace_checkouts.h"
#include "workspace_commit.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"
#include "workspace_metadata_checkout.h"
#include "workspace_scene_paths.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace workspace_detail {

// Staging and committing are two calls with separate result states. An empty path list returns an
// empty revision id without calling Drav. The `committed` flag, when given, is cleared first and
// set only after a successful commit, so it is false on every early return and on every exception.
std::string drav_stage_and_commit(const fs::path& checkout, const std::vector<std::string>& paths,
                                  const std::string& remote_url, const std::string& message, bool* committed) {
  if (committed) *committed = false;
  if (paths.empty()) return {};
  DravWorkspaceState staged;
  {
    const drav_globals_t globals = drav_globals_for(checkout, remote_url);
    std::vector<drav_string_t> storage;
    DravFileStageArgs args{};
    args.paths = drav_string_array_view(paths, storage);
    args.case_change = 1;
    args.scan = 1;
    const std::uint32_t status = drav_file_stage(&globals, &args, staged.user_data(), &drav_workspace_callback);
    require_drav_success("drav_file_stage", status, staged);
  }
  const std::string text = message.empty() ? std::string("Nalvo workspace edit") : message;
  const drav_globals_t globals = drav_globals_for(checkout, remote_url);
  DravRevisionCommitArgs args{};
  args.message = drav_string_view(text);
  DravWorkspaceState state;
  const std::uint32_t status = drav_revision_commit(&globals, &args, state.user_data(), &drav_workspace_callback);
  try {
    require_drav_success("drav_revision_commit", status, state);
  } catch (const std::exception& failure) {
    // Staging files whose content did not change leaves nothing to commit. That is no failure
    // here: the revision id reported by the staging call is returned and `committed` stays false.
    // The test depends on the wording of the Drav message; any other error is passed on.
    if (std::string(failure.what()).find("Nothing staged for commit") != std::string::npos) return staged.revision_id;
    throw;
  }
  if (committed) *committed = true;
  return state.revision_id;
}

// Asks Drav to scan the checkout and returns absolute paths, sorted and without duplicates. With
// the checkout at /c, a reported "scenes/a.scene" becomes "/c/scenes/a.scene". A path that is
// already rooted is only normalized and skips the hidden-path test.
std::vector<std::string> drav_changed_project_paths(const fs::path& checkout, const std::string& remote) {
  const drav_globals_t globals = drav_globals_for(checkout, remote);
  DravRepositoryStatusArgs args{};
  args.staged = 1;
  args.scan = 1;
  args.check_dirty = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_repository_status(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_repository_status", status, state);
  std::vector<std::string> paths;
  for (const std::string& reported : state.paths) {
    const fs::path p(reported);
    // The checkout's own bookkeeping (its materialization marker below .derived, tool and
    // build folders) is not project content and never goes into a workspace revision. The
    // reported paths are repository-relative: they name files of the checkout, never of
    // whatever folder the process happens to run in.
    if (!p.has_root_directory() && project_relative_path_is_hidden(p.lexically_normal())) continue;
    paths.push_back(p.has_root_directory() ? p.lexically_normal().string() : (checkout / p).lexically_normal().string());
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace workspace_detail


// An empty id means "main", and an empty `changed_paths` means whatever Drav reports as changed.
// For "main" the files come from the project folder and `source_checkout` is not used. The commit
// lock is held until the function returns, push included, so a caller must not already hold it.
// The steps run in the order commit, metadata, local index, push; an exception leaves the earlier
// ones in place.
void update_project_workspace_head(const fs::path& project, const std::string& workspace_id,
                                   const fs::path& source_checkout, const std::vector<std::string>& changed_paths,
                                   const std::string& author, const std::string& summary) {
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  fs::path checkout =
      !source_checkout.empty() ? absolute_normalized(source_checkout) : checkout_root_for_workspace_id(root, id);
  require_project_remote(root);
  const std::string remote = project_drav_remote_url(root);

  // Every head update of a workspace other than "main" is serialized with that workspace's
  // restores, whether or not its checkout uses the shared store.
  std::unique_lock<std::mutex> lock;
  if (id == "main") {
    lock = std::unique_lock(main_workspace_commit_mutex());
    // "main" is committed from a checkout of its own, brought up to date by copying files from the
    // project folder. An empty list copies all visible files, otherwise just the named ones are
    // copied.
    checkout = workspace_main_commit_checkout(root);
    ensure_drav_branch_checkout(root, checkout, resolve_project_scene_path(root), "main");
    if (changed_paths.empty()) {
      mirror_visible_project_files(root, checkout);
    } else {
      mirror_selected_project_files(root, checkout, changed_paths);
    }
  } else {
    require_workspace_folder_id(id);
    lock = std::unique_lock(branch_workspace_commit_mutex());
    // A checkout on the project's shared store is not committed from directly. Its files are
    // mirrored into a commit checkout private to this process and workspace, which then replaces
    // it for the rest of the function. Other checkouts are committed in place.
    if (drav_checkout_uses_project_shared_store(root, checkout)) {
      const fs::path source = checkout;
      checkout = workspace_checkout_base(root) /
                 (".workspace-commit-" + normalize_workspace_id(id) + "-" + workspace_process_token());
      ensure_drav_branch_checkout(root, checkout, resolve_project_scene_path(root), id);
      if (changed_paths.empty()) {
        mirror_visible_project_files(source, checkout);
      } else {
        mirror_selected_project_files(source, checkout, changed_paths);
      }
    }
  }

  std::vector<std::string> paths;
  if (!changed_paths.empty()) {
    for (const std::string& changed : changed_paths) {
      const fs::path normal = fs::path(changed).lexically_normal();
      if (!is_valid_selected_path(normal)) {
        throw std::runtime_error("invalid changed project path while persisting workspace: " + changed);
      }
      paths.push_back((checkout / normal).lexically_normal().string());
    }
  } else {
    paths = drav_changed_project_paths(checkout, remote);
  }
  // Duplicates must go before the count is taken, because the number of paths ends up in the
  // message and in the metadata: "a" and "./a" normalize to one path and count once.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // With nothing to commit the branch is still pushed, while its metadata and index entry stay as
  // they were.
  if (paths.empty()) {
    push_drav_branch(checkout, id, remote, false);
    invalidate_drav_branch_index_cache(root);
    return;
  }
  // Without a summary, one path gives "Project file updated" and three give "Updated 3 project
  // files". The same text serves as commit message and as the summary shown in the history.
  const std::string message = !summary.empty()      ? summary
                              : paths.size() == 1 ? std::string("Project file updated")
                                                  : "Updated " + std::to_string(paths.size()) + " project files";
  bool committed = false;
  const std::string head = drav_stage_and_commit(checkout, paths, remote, message, &committed);
  const std::string now = now_milliseconds_text();
  // When nothing was committed, `head` may name an existing revision. Writing entries then would
  // replace that revision's time, summary and file count with values from this call.
  if (committed && !head.empty()) {
    std::unordered_map<std::string, std::string> entries{
        {"nalvo.workspace.updatedAt", now},
        {"nalvo.workspace.headKey", head},
        {revision_display_metadata_key(head, "createdAt"), now},
        {revision_display_metadata_key(head, "summary"), message},
        {revision_display_metadata_key(head, "changedFileCount"), std::to_string(paths.size())},
    };
    if (!author.empty()) entries[revision_display_metadata_key(head, "author")] = author;
    if (id != "main") entries["nalvo.workspace"] = "1";
    set_drav_branch_metadata(checkout, id, entries);
  }
  // The index file stores every workspace but "main", so there is no entry to update for it. An id
  // that is not in the index is left out rather than added.
  if (id != "main") {
    update_workspaces_index(root, [&](std::vector<ProjectWorkspace>& workspaces) {
      for (ProjectWorkspace& w : workspaces) {
        if (w.id != id) continue;
        w.head_key = head;
        w.updated_at = now;
        break;
      }
    });
  }
  push_drav_branch(checkout, id, remote, false);
  invalidate_drav_branch_index_cache(root);
}

// The id comes from the normalized name and may get a numeric suffix, while the display name stays
// as typed. The local index entry is written last, after the branch has been created and pushed,
// so a failure before that leaves no local record of the new workspace.
ProjectWorkspace create_project_workspace(const fs::path& project, const fs::path& scene, const std::string& parent_id,
                                          const std::string& name, const std::string& author) {
  const fs::path root = absolute_normalized(project);
  require_project_remote(root);
  const std::string parent = parent_id.empty() ? std::string("main") : parent_id;
  const std::optional<ProjectWorkspace> parent_record = find_project_workspace(root, parent, false);
  if (!parent_record) throw std::runtime_error("parent workspace does not exist: " + parent);
  const fs::path scene_uri = canonical_workspace_scene_uri(root, *parent_record, scene);
  // Archived workspaces count as taken too, since their ids still belong to existing records. With
  // "lights" and "lights-2" known, the base "lights" yields "lights-3".
  std::set<std::string> known{"main"};
  for (const ProjectWorkspace& w : list_project_workspaces(root, true)) known.insert(w.id);
  const std::string base = normalize_workspace_id(name);
  std::string id = base;
  for (int k = 2; known.count(id); ++k) id = base + "-" + std::to_string(k);

  ProjectWorkspace record;
  record.id = id;
  record.name = name.empty() ? id : name;
  record.parent_id = parent;
  record.base_scene = relative_to_project(root, scene_uri).generic_string();
  record.created_at = now_milliseconds_text();
  record.updated_at = record.created_at;
  record.author = author;

  const fs::path parent_checkout =
      parent == "main" ? root : ensure_drav_checkout_for_workspace(root, parent, scene_uri);
  // Commits the parent's pending changes first, so that the new branch starts from what the
  // parent's files hold now. The parent's commit lock is taken and released inside this call.
  update_project_workspace_head(root, parent, parent_checkout, {}, "", "");

  const std::string remote = project_drav_remote_url(root);
  const fs::path operations =
      ensure_drav_branch_checkout(root, workspace_checkout_base(root) / ".branch-ops", scene_uri, parent);
  // This suffix is separate from the one chosen above and starts again at 2. If "lights" is
  // refused, "lights-2" follows, then "lights-3"; ids already known are skipped without asking
  // Drav. When no id is skipped, "lights-100" is the last one tried before the error is passed on.
  int suffix = 2;
  while (true) {
    const drav_globals_t globals = drav_globals_for(operations, remote);
    const std::string category = "nalvo-workspace";
    DravBranchCreateArgs args{};
    args.branch = drav_string_view(record.id);
    args.category = drav_string_view(category);
    DravWorkspaceState state;
    const std::uint32_t status = drav_branch_create(&globals, &args, state.user_data(), &drav_workspace_callback);
    try {
      require_drav_success("drav_branch_create", status, state);
      record.head_key = state.revision_id;
      break;
    } catch (const std::exception& failure) {
      // A branch the index does not know yet takes the name; try the next suffix, but not
      // forever against a remote that answers "already exists" to everything.
      if (std::string(failure.what()).find("already exists") == std::string::npos || suffix > 100) throw;
      do {
        record.id = base + "-" + std::to_string(suffix++);
      } while (known.count(record.id));
      known.insert(record.id);
    }
  }
  set_drav_branch_metadata(operations, record.id,
                           {{"nalvo.workspace", "1"},
                            {"nalvo.workspace.name", record.name},
                            {"nalvo.workspace.parent", record.parent_id},
                            {"nalvo.workspace.baseScene", record.base_scene},
                            {"nalvo.workspace.author", record.author},
                            {"nalvo.workspace.createdAt", record.created_at},
                            {"nalvo.workspace.updatedAt", record.created_at}});
  push_drav_branch(operations, record.id, remote, false);
  // An entry with the same id is removed first, so the index never ends up with two records for
  // the new workspace.
  update_workspaces_index(root, [&](std::vector<ProjectWorkspace>& workspaces) {
    std::erase_if(workspaces, [&](const ProjectWorkspace& w) { return w.id == record.id; });
    workspaces.push_back(record);
  });
  invalidate_drav_branch_index_cache(root);
  return record;
}

// Returns once the local index is written; the Drav branch is archived later and a failure there
// is not reported to the caller. The lookup includes archived workspaces, so archiving one again
// is accepted and just renews its update time.
void archive_project_workspace(const fs::path& project, const std::string& workspace_id) {
  if (workspace_id.empty() || workspace_id == "main") throw std::runtime_error("main workspace cannot be archived");
  const fs::path root = absolute_normalized(project);
  require_project_remote(root);
  const std::optional<ProjectWorkspace> found = find_project_workspace(root, workspace_id, true);
  if (!found) throw std::runtime_error("workspace does not exist: " + workspace_id);
  const std::string now = now_milliseconds_text();
  update_workspaces_index(root, [&](std::vector<ProjectWorkspace>& workspaces) {
    for (ProjectWorkspace& w : workspaces) {
      if (w.id != workspace_id) continue;
      w.archived = true;
      w.updated_at = now;
      return;
    }
    // The workspace was found through the cached branch listing but has no entry in the index. It
    // gets one now, so the archived flag has somewhere to be stored.
    ProjectWorkspace copy = *found;
    copy.archived = true;
    copy.updated_at = now;
    workspaces.push_back(std::move(copy));
  });
  invalidate_drav_branch_index_cache(root);
  // The thread outlives this call, so it captures the path and id by value. Nothing may escape its
  // body either, because an exception leaving a thread ends the process; hence the catch of
  // everything.
  std::thread([root, workspace_id] {
    try {
      const std::string remote = project_drav_remote_url(root);
      const fs::path checkout = ensure_drav_metadata_checkout(root);
      const drav_globals_t globals = drav_remote_globals_for(checkout, remote);
      DravBranchArchiveArgs args{};
      args.branch = drav_string_view(workspace_id);
      DravWorkspaceState state;
      const std::uint32_t status = drav_branch_archive(&globals, &args, state.user_data(), &drav_workspace_callback);
      require_drav_success("drav_branch_archive", status, state);
    } catch (...) {
      // The branch listing decides what exists: a branch left active shows as active again.
    }
    // Runs after success and failure alike. A listing cached while the archive call was still
    // under way may show the old state and is dropped here.
    invalidate_drav_branch_index_cache(root);
  }).detach();
}

}  // namespace nalvo
