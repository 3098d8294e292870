/*
 * Compares two workspace branches, merges one into the other and brings the merged files back to
 * disk. A merge starts in the source's checkout and moves to a checkout of the target when the
 * library cannot do it there. The target is then pushed, its new head is recorded in the branch
 * metadata and the workspaces index, and a file sync closes the run. Drav calls deliver their
 * results through a DravWorkspaceState handed to the callback, which the code reads after the call
 * returns. An empty workspace id means "main" at the public entry points.
 */
#include "nalvo/workspace/workspace_merge.h"

#include <mutex>
#include <stdexcept>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/workspace_listing.h"
#include "project_tree.h"
#include "workspace_branch_index.h"
#include "workspace_checkouts.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"
#include "workspace_metadata_checkout.h"
#include "workspace_scene_paths.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// Looks both branches up before any merge or diff work starts and throws if either is missing, so
// callers can use the two records without checking them. The pair keeps the argument order: source
// first, target second.
std::pair<ProjectWorkspace, ProjectWorkspace> both_workspaces(const fs::path& root, const std::string& source,
                                                              const std::string& target) {
  const std::optional<ProjectWorkspace> s = find_project_workspace_fresh(root, source, true);
  if (!s) throw std::runtime_error("workspace branch does not exist");
  const std::optional<ProjectWorkspace> t = find_project_workspace_fresh(root, target, true);
  if (!t) throw std::runtime_error("workspace branch does not exist");
  return {*s, *t};
}

// Asks for the status with revision_only set, because the revision id is all that is read back
// from the state.
std::string checkout_revision(const fs::path& checkout, const std::string& remote) {
  const drav_globals_t globals = drav_globals_for(checkout, remote);
  DravRepositoryStatusArgs args{};
  args.revision_only = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_repository_status(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_repository_status", status, state);
  return state.revision_id;
}

// Merges the source branch into the target in a checkout of the target and pushes the
// target; returns the target's new head. Conflicts abort the merge and are raised.
std::string merge_in_target_checkout(const fs::path& root, const std::string& source, const ProjectWorkspace& target,
                                     const std::string& remote, const std::string& message) {
  // Restore picks between the same two mutexes by workspace id, so this merge and a restore of the
  // target do not run at the same time. The lock is held until the function returns and so covers
  // the merge, the push and the reading of the new head.
  std::lock_guard lock(target.id == "main" ? main_workspace_commit_mutex() : branch_workspace_commit_mutex());
  const fs::path checkout =
      target.id == "main"
          ? ensure_drav_branch_checkout(root, workspace_main_commit_checkout(root), resolve_project_scene_path(root), "main")
          : ensure_drav_checkout_for_workspace(root, target.id, resolve_workspace_base_scene(root, target));
  // Declared outside the block because the conflict list is read after the call's globals and
  // arguments are gone.
  DravWorkspaceState state;
  {
    const drav_globals_t globals = drav_globals_for(checkout, remote);
    DravBranchMergeStartArgs args{};
    args.branch = drav_string_view(source);
    args.message = drav_string_view(message);
    const std::uint32_t status = drav_branch_merge_start(&globals, &args, state.user_data(), &drav_workspace_callback);
    require_drav_success("drav_branch_merge_start", status, state);
  }
  // Conflicts arrive in the state even when the call itself succeeds, so passing
  // require_drav_success does not mean the merge is complete. This check has to stay ahead of the
  // push.
  if (!state.conflict_paths.empty()) {
    const drav_globals_t globals = drav_globals_for(checkout, remote);
    DravBranchMergeAbortArgs args{};
    DravWorkspaceState aborted;
    // The status of the abort is not examined: the conflict error is raised whatever the abort
    // reports. With conflicts in a.usda and b.usda the text is "merge has conflicts: a.usda:
    // b.usda".
    drav_branch_merge_abort(&globals, &args, aborted.user_data(), &drav_workspace_callback);
    std::string error = "merge has conflicts";
    for (const std::string& path : state.conflict_paths) error += ": " + path;
    throw std::runtime_error(error);
  }
  push_drav_branch(checkout, target.id, remote, false);
  return checkout_revision(checkout, remote);
}

}  // namespace

fs::path project_workspace_checkout_root(const fs::path& project, const std::string& workspace_id) {
  return checkout_root_for_workspace_id(absolute_normalized(project), workspace_id.empty() ? "main" : workspace_id);
}

// Runs in the metadata checkout, so neither workspace needs a checkout of its own to be compared.
std::vector<ProjectWorkspaceDiffEntry> diff_project_workspaces(const fs::path& project, const std::string& source_id,
                                                               const std::string& target_id) {
  const fs::path root = absolute_normalized(project);
  const std::string source = source_id.empty() ? std::string("main") : source_id;
  const std::string target = target_id.empty() ? std::string("main") : target_id;
  // Called for its exception alone: an unknown branch is reported here, before a remote or a
  // checkout is needed. The returned records are dropped.
  both_workspaces(root, source, target);
  require_project_remote(root);
  const fs::path checkout = ensure_drav_metadata_checkout(root);
  const drav_globals_t globals = drav_remote_globals_for(checkout, project_drav_remote_url(root));
  DravBranchDiffArgs args{};
  args.source = drav_string_view(source);
  args.target = drav_string_view(target);
  args.auto_resolve = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_branch_diff(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_branch_diff", status, state);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the list would be copied.
  return std::move(state.diff_entries);
}

// Throws when a branch is missing, when the library fails and when there are conflicts. The index
// and the target's files are touched only after the merge has succeeded and the target has been
// pushed.
void merge_project_workspace_into(const fs::path& project, const std::string& source_id, const std::string& target_id,
                                  const std::string& message) {
  const fs::path root = absolute_normalized(project);
  const std::string source = source_id.empty() ? std::string("main") : source_id;
  const std::string target = target_id.empty() ? std::string("main") : target_id;
  const auto [source_record, target_record] = both_workspaces(root, source, target);
  require_project_remote(root);
  const fs::path scene = resolve_workspace_base_scene(root, source_record);
  const fs::path checkout = ensure_drav_checkout_for_workspace(root, source, scene);
  const std::string remote = project_drav_remote_url(root);
  // With source "lighting", target "main" and no message given, the text is "Merge Nalvo workspace
  // lighting into main". Both merge routes use it.
  const std::string text = message.empty() ? "Merge Nalvo workspace " + source + " into " + target : message;
  DravWorkspaceState state;
  {
    const drav_globals_t globals = drav_globals_for(checkout, remote);
    DravBranchMergeIntoArgs args{};
    args.branch = drav_string_view(target);
    args.message = drav_string_view(text);
    const std::uint32_t status = drav_branch_merge_into(&globals, &args, state.user_data(), &drav_workspace_callback);
    if (status != 0 && state.error_message.find("not supported: branch push") != std::string::npos) {
      // A library whose merge-into cannot push its revision yet refuses only after checking
      // that the target's head is already part of the source's history; the same merge is
      // then made in a checkout of the target and pushed from there.
      state = DravWorkspaceState{};
      // The fallback throws on its own conflicts, and the state was reset just before, so the
      // conflict check further down can fire only for the direct merge.
      state.revision_id = merge_in_target_checkout(root, source, target_record, remote, text);
    } else {
      require_drav_success("drav_branch_merge_into", status, state);
    }
  }
  if (!state.conflict_paths.empty()) {
    std::string error = "merge has conflicts";
    for (const std::string& path : state.conflict_paths) error += ": " + path;
    throw std::runtime_error(error);
  }
  push_drav_branch(checkout, target, remote, false);
  invalidate_drav_branch_index_cache(root);
  std::string head = state.revision_id;
  // The direct merge may succeed without reporting a revision id. The target's head is then looked
  // up again, after the push and after the cached branch index was dropped.
  if (head.empty()) {
    if (const auto found = find_project_workspace_fresh(root, target, true)) head = found->head_key;
  }
  const std::string now = now_milliseconds_text();
  if (!head.empty()) {
    // The head is known only after the merge, so this metadata is set after the first push and
    // needs a second one to reach the remote.
    set_drav_branch_metadata(checkout, target, {{"nalvo.workspace.updatedAt", now}, {"nalvo.workspace.headKey", head}});
    push_drav_branch(checkout, target, remote, false);
  }
  // "main" has no entry in the index: both the reader and the writer of that file leave it out.
  if (target != "main") {
    update_workspaces_index(root, [&](std::vector<ProjectWorkspace>& workspaces) {
      for (ProjectWorkspace& w : workspaces) {
        if (w.id != target) continue;
        w.head_key = head;
        w.updated_at = now;
        break;
      }
    });
  }
  // The paths to refresh are listed from the source's checkout, while the files are synced for the
  // target.
  sync_project_workspace_files(root, target, visible_project_files(checkout), false);
  invalidate_drav_branch_index_cache(root);
}

// Brings the listed paths of a workspace up to date on disk. A branch workspace is synced directly
// in its checkout. For "main" the files are synced into a side checkout first and then copied to
// the project root, or removed from it.
void sync_project_workspace_files(const fs::path& project, const std::string& workspace_id,
                                  const std::vector<std::string>& paths, bool reset) {
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  if (paths.empty()) return;
  require_project_remote(root);
  require_workspace_folder_id(id);
  std::vector<std::string> accepted;
  for (const std::string& path : paths) {
    const fs::path normal = fs::path(path).lexically_normal();
    const std::string text = normal.generic_string();
    // The test runs on the normalized path, so hidden detours are resolved first: "a/../../b"
    // becomes "../b" and is skipped, while "Scenes/./Main.usda" becomes "Scenes/Main.usda" and is
    // kept. Rejected paths are dropped silently and do not fail the sync.
    if (text.empty() || normal.has_root_directory() || (text.size() >= 2 && text.rfind("..", 0) == 0) ||
        project_relative_path_is_hidden(normal)) {
      continue;
    }
    accepted.push_back(text);
  }
  // Must stay ahead of the sync: the restore code passes an empty path list to sync_drav_checkout
  // to move a whole checkout, so an empty list is not a harmless "nothing to do" there.
  if (accepted.empty()) return;
  const std::optional<ProjectWorkspace> record = find_project_workspace(root, id, false);
  // A workspace without a record is no error here; the project's own scene path is used in its
  // place.
  const fs::path scene = record ? resolve_workspace_base_scene(root, *record) : resolve_project_scene_path(root);
  const std::string remote = project_drav_remote_url(root);
  if (id != "main") {
    const fs::path checkout = ensure_drav_checkout_for_workspace(root, id, scene);
    sync_drav_checkout(checkout, remote, "", accepted, reset, "drav_revision_sync");
    return;
  }
  const fs::path checkout = workspace_checkout_base(root) / (".main-materialize-" + workspace_process_token());
  // Two syncs of "main" in one process share this checkout.
  std::lock_guard lock(shared_checkout_mutex(checkout));
  ensure_drav_branch_checkout(root, checkout, scene, "main");
  sync_drav_checkout(checkout, remote, "", accepted, reset, "drav_revision_sync");
  for (const std::string& path : accepted) {
    const fs::path from = checkout / path, to = root / path;
    std::error_code error;
    const bool exists = fs::exists(from, error);
    // A file that cannot be examined must not count as missing, because a missing file leads to
    // deletion of the live copy below. Errors other than "not found" therefore end the sync.
    if (error && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("sync", from, error);
    if (!exists) {
      std::error_code ignored;
      // The merged state no longer has this path, so the project's copy goes too. A failed removal
      // does not stop the loop.
      fs::remove(to, ignored);
      continue;
    }
    fs::create_directories(to.parent_path(), error);
    // The error code is tested and not the return value, since create_directories also returns
    // false when the folder already exists.
    if (error) throw std::runtime_error("could not create merged project folder: " + error.message());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) throw std::runtime_error("could not materialize merged project file: " + error.message());
  }
}

}  // namespace nalvo
