/*
 * Builds the workspace list by combining the local index file with the branches Drav reports.
 * Quick listings return the local index merged with a per-project cache and start a background
 * refresh when that cache is old. Fresh lookups query Drav on the calling thread and store the
 * answer in the same cache. The cache is guarded by one mutex, which is not held during a Drav
 * query, so a slow server does not block other listings. Cached lists include archived workspaces
 * and are filtered when read.
 */
#include "nalvo/workspace/workspace_listing.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "workspace_branch_index.h"
#include "workspace_checkouts.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// `ready` means at least one query succeeded since the entry was made; an empty `workspaces` says
// nothing about that. The two times are steady-clock ticks, comparable only within this process.
struct WorkspaceBranchIndexCache {
  std::vector<ProjectWorkspace> workspaces;
  std::int64_t refreshed_at = 0;
  std::int64_t refresh_started_at = 0;
  bool ready = false;
  bool refreshing = false;
  std::string last_error;
};

// The keys are absolute, normalized project paths as text. An entry may be erased at any time by
// an invalidation, so no reference to one may be kept after the mutex is released.
struct BranchIndexCache {
  std::mutex mutex;
  std::unordered_map<std::string, WorkspaceBranchIndexCache> entries;
};

// Never destroyed: detached refresh threads may store into it while the process exits.
BranchIndexCache& branch_index_cache() {
  static BranchIndexCache* cache = new BranchIndexCache;
  return *cache;
}

std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::vector<ProjectWorkspace> without_archived(std::vector<ProjectWorkspace> list, bool include_archived) {
  if (!include_archived) std::erase_if(list, [](const ProjectWorkspace& w) { return w.archived; });
  return list;
}

// Expects an already normalized path, because it uses the path text as the key without normalizing
// it; the caller here passes such a root. The check and the setting of `refreshing` happen under
// one lock, so two listings at the same moment start one refresh.
void maybe_refresh_drav_branch_index_async(const fs::path& project) {
  const std::string key = project.string();
  const std::int64_t now = steady_now();
  BranchIndexCache& cache = branch_index_cache();
  {
    std::lock_guard lock(cache.mutex);
    WorkspaceBranchIndexCache& entry = cache.entries[key];
    if (entry.refreshing) return;
    // Where a tick is a nanosecond, a project without any successful query waits about ten seconds
    // after the last start before trying again. Once a list is there, it counts as current for
    // about five seconds.
    if (!entry.ready && entry.refresh_started_at != 0 && now - entry.refresh_started_at <= 9'999'999'999) return;
    if (entry.ready && now - entry.refreshed_at <= 4'999'999'999) return;
    entry.refreshing = true;
    entry.refresh_started_at = now;
  }
  std::thread([project, key] {
    std::vector<ProjectWorkspace> listed;
    std::string error;
    bool ok = false;
    try {
      listed = query_drav_branch_index_workspaces(project);
      sort_workspaces_for_picker(listed);
      ok = true;
    } catch (const std::exception& failure) {
      error = failure.what();
    } catch (...) {
      error = "unknown Drav branch index refresh error";
    }
    // The entry is looked up again, since it may have been erased during the query; the index
    // operator then makes a new one. After a failure the previous list and its `ready` flag stay,
    // so listings go on using the last good answer.
    BranchIndexCache& cache = branch_index_cache();
    std::lock_guard lock(cache.mutex);
    WorkspaceBranchIndexCache& entry = cache.entries[key];
    entry.refreshing = false;
    entry.last_error = error;
    if (ok) {
      entry.workspaces = std::move(listed);
      entry.ready = true;
      entry.refreshed_at = steady_now();
    }
  }).detach();
}

}  // namespace

namespace workspace_detail {

// "main" has no record in the index file, so it is built from the project itself. The "0" times
// are placeholders until a branch record supplies real ones.
ProjectWorkspace main_workspace(const fs::path& project) {
  ProjectWorkspace main;
  main.id = "main";
  main.name = "Main";
  main.base_scene = relative_to_project(project, resolve_project_scene_path(project)).generic_string();
  main.created_at = "0";
  main.updated_at = "0";
  return main;
}

// "main" comes first whatever its time, then the most recently updated. The times are compared as
// text, which agrees with time order as long as the millisecond values have the same number of
// digits.
void sort_workspaces_for_picker(std::vector<ProjectWorkspace>& workspaces) {
  std::sort(workspaces.begin(), workspaces.end(), [](const ProjectWorkspace& a, const ProjectWorkspace& b) {
    const bool a_main = a.id == "main", b_main = b.id == "main";
    if (a_main != b_main) return a_main;
    return a.updated_at > b.updated_at;
  });
}

std::vector<ProjectWorkspace> local_workspace_index(const fs::path& project, bool include_archived) {
  const fs::path root = absolute_normalized(project);
  std::vector<ProjectWorkspace> result{main_workspace(root)};
  for (ProjectWorkspace& w : read_workspaces_without_main(root)) {
    if (include_archived || !w.archived) result.push_back(std::move(w));
  }
  sort_workspaces_for_picker(result);
  return result;
}

// Returns nothing when no query has succeeded yet, which callers must tell apart from a list:
// merging with an empty list would remove every local workspace.
std::optional<std::vector<ProjectWorkspace>> cached_drav_branch_index(const fs::path& project, bool include_archived) {
  BranchIndexCache& cache = branch_index_cache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(absolute_normalized(project).string());
  if (found == cache.entries.end() || !found->second.ready) return std::nullopt;
  return without_archived(found->second.workspaces, include_archived);
}

// The branches decide which workspaces exist: a local one without a branch drops out. Name, parent
// and base scene come from the local record when it has them, the archived flag and head always
// from the branch, and times and author from the local record just where the branch has none. For
// example, a branch "b1" with parent "main" and a local parent "a1" ends up under "a1".
void reconcile_local_workspaces_with_drav(std::vector<ProjectWorkspace>& local,
                                          const std::vector<ProjectWorkspace>& branches, bool include_archived) {
  // The map points into `local`, which therefore must not change until the merged list replaces it
  // at the end.
  std::unordered_map<std::string, const ProjectWorkspace*> by_id;
  for (const ProjectWorkspace& w : local)
    if (!w.id.empty()) by_id.emplace(w.id, &w);
  std::vector<ProjectWorkspace> merged;
  for (const ProjectWorkspace& branch : branches) {
    if (branch.id.empty() || (branch.archived && !include_archived)) continue;
    ProjectWorkspace copy = branch;
    if (const auto found = by_id.find(branch.id); found != by_id.end()) {
      const ProjectWorkspace& l = *found->second;
      if (!l.name.empty()) copy.name = l.name;
      if (!l.parent_id.empty()) copy.parent_id = l.parent_id;
      if (!l.base_scene.empty()) copy.base_scene = l.base_scene;
      if (copy.created_at.empty()) copy.created_at = l.created_at;
      if (copy.updated_at.empty()) copy.updated_at = l.updated_at;
      if (copy.author.empty()) copy.author = l.author;
    }
    if (copy.name.empty()) copy.name = copy.id;
    if (copy.parent_id.empty() && copy.id != "main") copy.parent_id = "main";
    merged.push_back(std::move(copy));
  }
  sort_workspaces_for_picker(merged);
  local = std::move(merged);
}

// Needs a checkout for the Drav calls and keeps one per project in ".branch-index", cloning it if
// needed. The result is unsorted apart from "main" at the front, and includes archived branches.
// Any Drav failure is thrown to the caller.
std::vector<ProjectWorkspace> query_drav_branch_index_workspaces(const fs::path& project) {
  const fs::path root = absolute_normalized(project);
  const fs::path checkout = workspace_checkout_base(root) / ".branch-index";
  // The background refresh and a synchronous refresh may both reach for this checkout.
  std::lock_guard lock(shared_checkout_mutex(checkout));
  std::error_code error;
  if (fs::exists(checkout / ".drav", error) && drav_checkout_uses_project_shared_store(root, checkout)) {
    remove_tree_quietly(checkout);
  }
  clone_drav_checkout_if_needed(root, checkout, {}, false, true);
  const std::string remote = project_drav_remote_url(root);
  const drav_globals_t globals =
      remote.empty() ? drav_globals_for(checkout, "") : drav_remote_globals_for(checkout, remote);
  DravBranchListArgs args{};
  // Archived branches are requested as well, because the result feeds a cache that serves callers
  // with and without them.
  args.archived = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_branch_list(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_branch_list", status, state);
  ProjectWorkspace main = main_workspace(root);
  // The name and base scene of "main" stay those of the project; head, times, author and archived
  // flag are taken from its branch if Drav lists one.
  for (const ProjectWorkspace& b : state.branches) {
    if (b.id != "main") continue;
    main.head_key = b.head_key;
    main.archived = b.archived;
    main.created_at = b.created_at;
    main.updated_at = b.updated_at;
    main.author = b.author;
    break;
  }
  std::vector<ProjectWorkspace> result{main};
  for (const ProjectWorkspace& b : state.branches) {
    // Branch names come from the server; one that cannot be a folder name is never listed.
    if (b.id.empty() || b.id == "main" || !is_valid_workspace_id(b.id)) continue;
    const auto category = state.branch_categories.find(b.id);
    const std::string kind = category == state.branch_categories.end() ? std::string() : category->second;
    // Branches without a category are accepted along with those created as workspaces. A branch in
    // some other category, say "release", is not shown as a workspace.
    if (!kind.empty() && kind != "nalvo-workspace") continue;
    ProjectWorkspace w = b;
    // These are defaults for a branch this machine has no record of; a local record replaces them
    // when the lists are merged.
    w.parent_id = "main";
    w.base_scene = main_workspace(root).base_scene;
    result.push_back(std::move(w));
  }
  return result;
}

// If the query throws, the cache keeps its earlier content. On success the full list is cached
// before the archived filter is applied to the result, so one caller's filter does not affect the
// next.
std::vector<ProjectWorkspace> refreshed_drav_workspace_index(const fs::path& project, bool include_archived) {
  const fs::path root = absolute_normalized(project);
  const std::vector<ProjectWorkspace> branches = query_drav_branch_index_workspaces(root);
  {
    std::vector<ProjectWorkspace> sorted = branches;
    sort_workspaces_for_picker(sorted);
    BranchIndexCache& cache = branch_index_cache();
    std::lock_guard lock(cache.mutex);
    WorkspaceBranchIndexCache& entry = cache.entries[root.string()];
    entry.workspaces = std::move(sorted);
    entry.ready = true;
    entry.last_error.clear();
    entry.refreshed_at = steady_now();
  }
  std::vector<ProjectWorkspace> result = local_workspace_index(root, include_archived);
  reconcile_local_workspaces_with_drav(result, branches, include_archived);
  sort_workspaces_for_picker(result);
  return result;
}

// Erasing the entry also clears its waiting times, so the next listing of a project with a remote
// starts a refresh at once. Until a query succeeds, listings show the local index alone, which
// keeps a workspace created a moment ago visible although the old cached list lacked it.
void invalidate_drav_branch_index_cache(const fs::path& project) {
  BranchIndexCache& cache = branch_index_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(absolute_normalized(project).string());
}

bool drav_branch_index_refreshing(const fs::path& project) {
  BranchIndexCache& cache = branch_index_cache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(absolute_normalized(project).string());
  return found != cache.entries.end() && found->second.refreshing;
}

// Unlike `find_project_workspace`, this waits for Drav when the project has a remote and throws if
// the query fails, so the answer does not rest on a cached list.
std::optional<ProjectWorkspace> find_project_workspace_fresh(const fs::path& project, const std::string& id,
                                                             bool include_archived) {
  const std::string wanted = id.empty() ? std::string("main") : id;
  const fs::path root = absolute_normalized(project);
  const std::vector<ProjectWorkspace> list = project_has_drav_remote(root)
                                                 ? refreshed_drav_workspace_index(root, include_archived)
                                                 : local_workspace_index(root, include_archived);
  for (const ProjectWorkspace& w : list)
    if (w.id == wanted) return w;
  return std::nullopt;
}

}  // namespace workspace_detail

// Does not wait for Drav. The refresh it may start usually shows up in a later call, and a cached
// list is merged even when it is past its age limit.
std::vector<ProjectWorkspace> list_project_workspaces(const fs::path& project, bool include_archived) {
  const fs::path root = absolute_normalized(project);
  std::vector<ProjectWorkspace> result = local_workspace_index(root, include_archived);
  if (project_has_drav_remote(root)) {
    maybe_refresh_drav_branch_index_async(root);
    if (auto cached = cached_drav_branch_index(root, include_archived)) {
      reconcile_local_workspaces_with_drav(result, *cached, include_archived);
    }
  }
  return result;
}

std::vector<ProjectWorkspace> refresh_project_workspaces(const fs::path& project, bool include_archived) {
  const fs::path root = absolute_normalized(project);
  if (project_has_drav_remote(root)) return refreshed_drav_workspace_index(root, include_archived);
  return local_workspace_index(root, include_archived);
}

// Looks at the local index and the cache only and starts no refresh. A branch made elsewhere is
// found here once some listing has brought it into the cache.
std::optional<ProjectWorkspace> find_project_workspace(const fs::path& project, const std::string& id,
                                                       bool include_archived) {
  const std::string wanted = id.empty() ? std::string("main") : id;
  const fs::path root = absolute_normalized(project);
  std::vector<ProjectWorkspace> list = local_workspace_index(root, include_archived);
  if (auto cached = cached_drav_branch_index(root, include_archived)) {
    reconcile_local_workspaces_with_drav(list, *cached, include_archived);
  }
  for (const ProjectWorkspace& w : list)
    if (w.id == wanted) return w;
  return std::nullopt;
}

}  // namespace nalvo
