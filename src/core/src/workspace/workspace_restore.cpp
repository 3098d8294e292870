/*
 * Restores a workspace to an earlier revision by adding a new revision with the old content on top
 * of the branch, so history is kept. The old state is checked out in a temporary folder and copied
 * aside as the reference. The new revision is compared with the target before it is pushed, the
 * pushed files are compared with the reference, and the live files are updated last. Temporary
 * folders and the commit lock are released by destructors, so an exception at any step cleans up
 * as well.
 */
#include "nalvo/workspace/workspace_restore.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/project_files.h"
#include "nalvo/workspace/workspace_history.h"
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

namespace {

// Removes its folder when the restore ends, whatever the outcome.
class RestoreCheckoutCleanup {
 public:
  explicit RestoreCheckoutCleanup(fs::path path) : path_(std::move(path)) {}
  ~RestoreCheckoutCleanup() { remove_tree_quietly(path_); }
  // Copying is forbidden because a second owner would delete the folder while the first still
  // relies on it.
  RestoreCheckoutCleanup(const RestoreCheckoutCleanup&) = delete;
  RestoreCheckoutCleanup& operator=(const RestoreCheckoutCleanup&) = delete;

 private:
  fs::path path_;
};

// Asks for the delta as well as the metadata; the restore takes the changed file count and the
// revision number from the result.
DravWorkspaceState drav_revision_details(const fs::path& checkout, const std::string& remote,
                                         const std::string& revision) {
  const drav_globals_t globals = drav_globals_for(checkout, remote);
  DravRevisionInfoArgs args{};
  args.revision = drav_string_view(revision);
  args.delta = 1;
  args.metadata = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_revision_info(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_revision_info", status, state);
  return state;
}

}  // namespace

// An empty expected_project_id is refused, while an empty expected_head merely skips the check for
// a moved head. The callback is optional. The result is returned only when the live files match
// the published revision; every other outcome is an exception.
ProjectWorkspaceRestoreResult restore_project_workspace_revision(
    const fs::path& project, const std::string& workspace_id, const std::string& target,
    const std::string& expected_head, const std::string& author, const std::string& summary,
    const std::string& expected_project_id, const std::function<void(const fs::path&)>& on_historical_checkout) {
  const fs::path root = absolute_normalized(project);
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  require_workspace_folder_id(id);
  const std::string project_id = read_project(root).manifest.id;
  if (!is_valid_project_id(project_id)) throw std::runtime_error("restore requires a project with a stable project ID");
  if (expected_project_id.empty() || expected_project_id != project_id) {
    throw std::runtime_error("project changed since history was opened; reopen history and try again");
  }
  if (target.empty()) throw std::runtime_error("restore requires a target revision");
  const std::optional<ProjectWorkspace> workspace = find_project_workspace_fresh(root, id, false);
  if (!workspace) throw std::runtime_error("workspace branch does not exist: " + id);
  const std::vector<ProjectWorkspaceRevision> history = list_project_workspace_revisions(root, id, 500);
  std::string head;
  for (const ProjectWorkspaceRevision& r : history) {
    if (r.current) {
      head = r.revision_id;
      break;
    }
  }
  // If no revision is marked current, the first one listed counts as the head. With an empty
  // history the head stays empty, and the target check below then throws.
  if (head.empty() && !history.empty()) head = history.front().revision_id;
  if (!expected_head.empty() && expected_head != head) {
    throw std::runtime_error("workspace changed since history was opened; refresh history and try again");
  }
  if (std::none_of(history.begin(), history.end(), [&](const ProjectWorkspaceRevision& r) { return r.revision_id == target; })) {
    throw std::runtime_error("target revision is not in this workspace's history");
  }
  if (target == head) throw std::runtime_error("that revision is already current");
  require_project_remote(root);

  // Merging in a target checkout uses the same pair of mutexes. The lock is declared before the
  // cleanup objects, so the temporary folders are deleted while it is still held.
  std::lock_guard lock(id == "main" ? main_workspace_commit_mutex() : branch_workspace_commit_mutex());
  const fs::path scene = resolve_workspace_base_scene(root, *workspace);
  const fs::path base = workspace_checkout_base(root);
  // Process token and time keep concurrent or repeated restores in separate folders. The id is
  // normalized for the name, so "Feature_A" appears as "feature-a".
  const std::string name = ".workspace-restore-" + normalize_workspace_id(id) + "-" + workspace_process_token() + "-" +
                           now_milliseconds_text();
  const fs::path restore_checkout = base / name;
  // The cleanup objects are set up before the folders exist, so a failure halfway through creating
  // one still removes it.
  RestoreCheckoutCleanup restore_cleanup(restore_checkout);
  const fs::path selected_tree = base / (name + "-selected-tree");
  RestoreCheckoutCleanup selected_cleanup(selected_tree);
  const fs::path published_head = base / (name + "-published-head");
  RestoreCheckoutCleanup published_cleanup(published_head);
  remove_tree_quietly(restore_checkout);
  remove_tree_quietly(selected_tree);

  ensure_drav_branch_checkout(root, restore_checkout, scene, id);
  const std::string remote = project_drav_remote_url(root);
  // The empty path list, together with reset, moves the whole checkout to the target revision and
  // not just selected files.
  sync_drav_checkout(restore_checkout, remote, target, {}, true, "drav_revision_sync");
  std::string historical_id;
  try {
    historical_id = read_project(restore_checkout).manifest.id;
  } catch (const std::exception&) {
    // A historical project that cannot be read ends up with an empty id. The current id is known
    // to be non-empty by now, so the comparison below fails and the restore is refused.
    historical_id.clear();
  }
  if (historical_id != project_id) {
    throw std::runtime_error("restore refused because the historical repository belongs to a different Vesk project");
  }
  // Runs before the new revision is made, so an exception from the callback ends the restore
  // without one. Changes it makes to visible files are carried into the copy taken next.
  if (on_historical_checkout) on_historical_checkout(restore_checkout);

  fs::create_directories(selected_tree);
  // This copy stays fixed while the checkout goes on to be used for the restore call. The fallback
  // commit takes its files from it, and the published result is measured against it.
  mirror_visible_project_files(restore_checkout, selected_tree);
  if (!differing_project_workspace_files(restore_checkout, selected_tree).empty()) {
    throw std::runtime_error("could not preserve the selected historical project state");
  }

  const std::string message = summary.empty() ? std::string("Restored earlier workspace state") : summary;
  std::string new_head;
  // The checkout in which the new revision is made, described and pushed.
  fs::path work = restore_checkout;
  {
    const drav_globals_t globals = drav_globals_for(restore_checkout, remote);
    DravRevisionRestoreArgs args{};
    args.message = drav_string_view(message);
    DravWorkspaceState state;
    const std::uint32_t status = drav_revision_restore(&globals, &args, state.user_data(), &drav_workspace_callback);
    if (status != 0 && state.error_message.find("is not available in this build") != std::string::npos) {
      // A library without the restore call: the same new revision is made by committing the
      // selected state's files on top of the branch head, in a checkout of the head.
      work = published_head;
      remove_tree_quietly(work);
      ensure_drav_branch_checkout(root, work, scene, id);
      mirror_visible_project_files(selected_tree, work);
      bool committed = false;
      new_head = drav_stage_and_commit(work, drav_changed_project_paths(work, remote), remote, message, &committed);
      // When nothing was committed, whatever id came back is discarded, so the check below reports
      // the failure.
      if (!committed) new_head.clear();
    } else {
      require_drav_success("drav_revision_restore", status, state);
      new_head = state.revision_id;
    }
  }
  // A new head equal to the old one means nothing was added; one equal to the target means the old
  // revision itself came back and not a new one on top. Both are refused along with an empty id.
  if (new_head.empty() || new_head == head || new_head == target) {
    throw std::runtime_error("Drav did not create a new revision containing the selected historical state");
  }
  {
    const drav_globals_t globals = drav_globals_for(work, remote);
    DravRevisionDiffArgs args{};
    args.revision_source = drav_string_view(target);
    args.revision_target = drav_string_view(new_head);
    DravWorkspaceState state;
    const std::uint32_t status = drav_revision_diff(&globals, &args, state.user_data(), &drav_workspace_callback);
    require_drav_success("drav_revision_diff", status, state);
    // Any path that differs between the target and the new revision stops the restore here, before
    // metadata is written or the branch is pushed.
    if (!state.diff_paths.empty()) {
      throw std::runtime_error("Drav restore verification failed: the new revision does not match the selected historical state");
    }
  }
  const std::string now = now_milliseconds_text();
  const DravWorkspaceState details = drav_revision_details(work, remote, new_head);
  // The two "nalvo.workspace" keys describe the branch as a whole, while the others carry the new
  // revision's id and describe that revision alone. previousHead and restoreTarget record where
  // the branch stood and what was chosen.
  std::unordered_map<std::string, std::string> entries{
      {"nalvo.workspace.updatedAt", now},
      {"nalvo.workspace.headKey", new_head},
      {revision_display_metadata_key(new_head, "createdAt"), now},
      {revision_display_metadata_key(new_head, "summary"), message},
      {revision_display_metadata_key(new_head, "changedFileCount"), std::to_string(details.delta_count)},
      {revision_display_metadata_key(new_head, "restoreMode"), "new-revision"},
      {revision_display_metadata_key(new_head, "restoreTarget"), target},
      {revision_display_metadata_key(new_head, "previousHead"), head},
  };
  if (id != "main") entries["nalvo.workspace"] = "1";
  if (!author.empty()) entries[revision_display_metadata_key(new_head, "author")] = author;
  set_drav_branch_metadata(work, id, entries);
  // Metadata is set before this push, so one push covers both the revision and its description.
  push_drav_branch(work, id, remote, false);

  // After a fallback commit this is the folder held in work. Its revision has been pushed by now,
  // so the folder can be rebuilt from the branch, and the details call at the end reads from the
  // rebuilt checkout.
  remove_tree_quietly(published_head);
  ensure_drav_branch_checkout(root, published_head, scene, id);
  sync_drav_checkout(published_head, remote, new_head, {}, true, "drav_revision_sync restored head");
  // The earlier check compared revisions inside Drav; this one compares the files of a new
  // checkout with the reference copy.
  if (!differing_project_workspace_files(selected_tree, published_head).empty()) {
    throw std::runtime_error("Drav restore verification failed: the published revision bytes do not match the selected state");
  }
  if (id != "main") {
    update_workspaces_index(root, [&](std::vector<ProjectWorkspace>& workspaces) {
      for (ProjectWorkspace& w : workspaces) {
        if (w.id != id) continue;
        w.head_key = new_head;
        w.updated_at = now;
        break;
      }
    });
  }
  // For "main" the live files are the project root itself; other workspaces live in their own
  // checkout.
  const fs::path live = id == "main" ? root : ensure_drav_checkout_for_workspace(root, id, scene);
  const std::vector<std::string> differing = differing_project_workspace_files(published_head, live);
  // Only files that differ are handed over, and the returned count becomes restored_file_count.
  // The published checkout is the source, so the live folder receives what was pushed and
  // verified.
  const std::uint64_t count = materialize_project_workspace_files_checked(published_head, live, differing);
  // The branch has already been pushed at this point, so an exception here concerns the live files
  // and does not undo the new revision.
  if (!differing_project_workspace_files(published_head, live).empty()) {
    throw std::runtime_error("restore verification failed: the live project does not match the selected historical state");
  }
  invalidate_drav_branch_index_cache(root);
  ProjectWorkspaceRestoreResult result;
  result.workspace_id = id;
  result.target_revision_id = target;
  result.previous_head = head;
  result.new_head = new_head;
  result.new_revision_number = drav_revision_details(work, remote, new_head).revision_number;
  result.restored_file_count = count;
  result.restored = true;
  return result;
}

}  // namespace nalvo
