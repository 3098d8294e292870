/*
 * Builds the folder paths of a project's workspace checkouts and brings those checkouts into being
 * through the Drav library's C calls. An id or branch is first turned into a folder, then the
 * folder is cloned if it holds no repository configuration, switched to its branch and synced, in
 * that order. State lives on disk: the presence of configuration files, a marker file and the
 * shared store decides which steps a later call skips. Library failures and refused ids surface as
 * exceptions, while several filesystem probes fall back to a default answer instead.
 */
#include "workspace_checkouts.h"

#include <stdexcept>
#include <system_error>

#include "drav_binding.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/project_workspace.h"
#include "workspace_files.h"

namespace nalvo::workspace_detail {

namespace fs = std::filesystem;

void require_project_remote(const fs::path& project) {
  if (!project_has_drav_remote(project)) throw std::runtime_error(kNoRemoteMessage);
}

void require_workspace_folder_id(const std::string& id) {
  if (id.empty() || id == "main" || is_valid_workspace_id(id)) return;
  throw std::runtime_error("invalid workspace id: " + id);
}

fs::path workspace_checkout_base(const fs::path& project) {
  return absolute_normalized(project) / ".derived" / "drav-workspaces";
}

// An empty id means the same as "main", and both resolve to the project's own repository path
// instead of a folder under the checkout base. Other ids are checked before they are joined to the
// base, so a refused id throws here and no path is built from it.
fs::path checkout_root_for_workspace_id(const fs::path& project, const std::string& id) {
  if (id.empty() || id == "main") return project_drav_repository_path(absolute_normalized(project));
  require_workspace_folder_id(id);
  return workspace_checkout_base(project) / id;
}

// The process token is fixed on first use, so repeated calls in one process give the same folder,
// which lets separate steps find the same checkout again without passing the path around.
fs::path workspace_main_commit_checkout(const fs::path& project) {
  return workspace_checkout_base(project) / (".main-commit-" + workspace_process_token());
}

fs::path workspace_shared_store_path(const fs::path& project) {
  return absolute_normalized(project) / ".derived" / "drav-shared-store";
}

std::string workspace_shared_store_path_string(const fs::path& project) {
  return workspace_shared_store_path(project).lexically_normal().string();
}

// Both sides are canonicalized so that a symlinked project folder still matches its files. On a
// filesystem error the input path comes back unchanged, so a caller can receive an absolute path.
fs::path relative_to_project(const fs::path& project, const fs::path& path) {
  std::error_code error;
  const fs::path a = fs::weakly_canonical(path, error);
  if (error) return path;
  const fs::path b = fs::weakly_canonical(project, error);
  if (error) return path;
  fs::path relative = fs::relative(a, b, error);
  if (error) return path;
  return relative.lexically_normal();
}

// A scene outside the project is reduced to its file name. With project /p, /p/scenes/a.x gives
// scenes/a.x, while /q/b.x first gives ../q/b.x and then b.x.
fs::path scene_relative_path(const fs::path& project, const fs::path& scene) {
  fs::path relative = relative_to_project(project, absolute_normalized(scene));
  if (relative.empty() || relative.string().rfind("..", 0) == 0) relative = scene.filename();
  return relative.lexically_normal();
}

std::vector<std::string> scene_root_files(const fs::path&, const fs::path&) {
  // The library's clone and sync with root files give a working copy of those files and
  // their dependencies only. Every checkout here is committed from, compared with the live
  // project or restored from, so each holds the whole tree: a partial one would read the
  // project's other files as added, miss their deletions, or (in a restore) delete them from
  // the live project.
  return {};
}

// This is a plain text search, not a TOML parse: the section header, the exact spelling
// "use_shared_store = true" and this project's store path must each occur somewhere in the file. A
// missing configuration answers false.
bool drav_checkout_uses_project_shared_store(const fs::path& project, const fs::path& checkout) {
  const fs::path config = checkout / ".drav" / "config.toml";
  std::error_code error;
  if (!fs::exists(config, error)) return false;
  const std::string text = read_text_file(config);
  if (text.find("[shared_store_to_use]") == std::string::npos) return false;
  if (text.find("use_shared_store = true") == std::string::npos) return false;
  return text.find(workspace_shared_store_path_string(project)) != std::string::npos;
}

void ensure_workspace_shared_store(const fs::path& project) {
  const fs::path store = workspace_shared_store_path(project);
  std::error_code error;
  const fs::file_status status = fs::status(store, error);
  if (!error && fs::exists(status)) {
    const bool empty = fs::is_empty(store, error);
    // A store folder with content is accepted as it stands, without looking inside it, which makes
    // repeated calls cheap.
    if (!error && !empty) return;
    if (!error && empty) {
      // An empty folder does not count as a store, so it is removed and creation starts from an
      // absent path.
      fs::remove_all(store, error);
      if (error) throw std::runtime_error("could not replace empty Drav shared store: " + error.message());
    }
  }
  const std::string remote = project_drav_remote_url(project);
  if (remote.empty()) throw std::runtime_error("cannot create a Drav shared store without a configured remote");
  error.clear();
  fs::create_directories(store.parent_path(), error);
  if (error) throw std::runtime_error("could not create Drav shared store parent folder: " + error.message());
  const std::string path = workspace_shared_store_path_string(project);
  DravSharedStoreCreateArgs args{};
  args.remote_url = drav_string_view(remote);
  args.path = drav_string_view(path);
  args.make_default = 0;
  const drav_globals_t globals = drav_remote_globals_for(project_drav_repository_path(project), remote);
  DravWorkspaceState state;
  const std::uint32_t status_word =
      drav_shared_store_create(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_shared_store_create", status_word, state);
}

// An existing config.toml ends the call at once, whatever use_shared_store and bare ask for, so a
// caller that needs a different kind of checkout must remove the old one first. Store creation
// runs ahead of the retry loop, so its failure goes straight to the caller.
void clone_drav_checkout_if_needed(const fs::path& project, const fs::path& checkout,
                                   const std::vector<std::string>& root_files, bool use_shared_store, bool bare) {
  std::error_code error;
  if (fs::exists(checkout / ".drav" / "config.toml", error)) return;
  // A .drav folder without its configuration is treated as an unfinished clone, and the whole
  // checkout is discarded, including any other files in it.
  if (fs::exists(checkout / ".drav", error)) remove_tree_quietly(checkout);
  const std::string remote = project_drav_remote_url(project);
  const std::string url = project_drav_repository_url(project);
  if (url.empty()) throw std::runtime_error("native Drav workspaces require a project-scoped dravRepositoryURL in project.json");
  const std::string store_path = workspace_shared_store_path_string(project);
  if (use_shared_store) ensure_workspace_shared_store(project);
  bool with_store = use_shared_store;
  while (true) {
    error.clear();
    fs::create_directories(checkout, error);
    if (error) throw std::runtime_error("could not create Drav workspace checkout: " + error.message());
    std::string remembered;
    try {
      const drav_globals_t globals =
          remote.empty() ? drav_globals_for(checkout, "") : drav_remote_globals_for(checkout, remote);
      std::vector<drav_string_t> storage;
      DravRepositoryCloneArgs args{};
      args.repository_url = drav_string_view(url);
      args.bare = bare ? 1 : 0;
      args.use_shared_store = with_store ? 1 : 0;
      if (with_store) args.shared_store_path = drav_string_view(store_path);
      args.root_files = drav_string_array_view(root_files, storage);
      args.dependency_recursive = 1;
      DravWorkspaceState state;
      const std::uint32_t status =
          drav_repository_clone(&globals, &args, state.user_data(), &drav_workspace_callback);
      require_drav_success("drav_repository_clone", status, state);
      return;
    } catch (const std::exception& failure) {
      remembered = failure.what();
    }
    // Leftovers of the failed clone go before another attempt or the final throw, so a later call
    // does not mistake them for a finished checkout.
    remove_tree_quietly(checkout);
    if (with_store) {
      // Clearing the flag limits the loop to two passes: one with the store, then one without it.
      // If both fail, the error reported is that of the second.
      with_store = false;
      continue;
    }
    throw std::runtime_error(remembered.empty() ? "drav_repository_clone failed" : remembered);
  }
}

// The call_name argument only labels the error raised on failure; the library function called is
// the same for every caller.
void sync_drav_checkout(const fs::path& checkout, const std::string& remote_url, const std::string& revision,
                        const std::vector<std::string>& root_files, bool reset, const std::string& call_name) {
  const drav_globals_t globals = drav_globals_for(checkout, remote_url);
  std::vector<drav_string_t> storage;
  DravRevisionSyncArgs args{};
  args.revision = drav_string_view(revision);
  args.reset = reset ? 1 : 0;
  args.root_files = drav_string_array_view(root_files, storage);
  args.dependency_recursive = 1;
  DravWorkspaceState state;
  const std::uint32_t status = drav_revision_sync(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success(call_name, status, state);
}

namespace {

void switch_drav_checkout(const fs::path& checkout, const std::string& remote_url, const std::string& branch) {
  const drav_globals_t globals = drav_globals_for(checkout, remote_url);
  DravBranchSwitchArgs args{};
  args.branch = drav_string_view(branch);
  args.reset = 1;
  args.bare = 0;
  DravWorkspaceState state;
  const std::uint32_t status = drav_branch_switch(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_branch_switch", status, state);
}

}  // namespace

fs::path ensure_drav_branch_checkout(const fs::path& project, const fs::path& checkout, const fs::path& scene,
                                     const std::string& branch) {
  std::error_code error;
  // A checkout made here keeps its own storage. One bound to the shared store has to be deleted
  // first, because the clone step below would otherwise see its configuration and keep it.
  if (fs::exists(checkout / ".drav", error) && drav_checkout_uses_project_shared_store(project, checkout)) {
    remove_tree_quietly(checkout);
  }
  const std::vector<std::string> roots = scene_root_files(project, scene);
  clone_drav_checkout_if_needed(project, checkout, roots, false, false);
  const std::string remote = project_drav_remote_url(project);
  switch_drav_checkout(checkout, remote, branch.empty() ? std::string("main") : branch);
  sync_drav_checkout(checkout, remote, "", roots, false, "drav_revision_sync");
  return checkout;
}

// For "main" the path is returned without any clone, switch or sync. For another id, a checkout
// already marked complete is returned as it is, so this call does not bring it up to date with
// newer revisions.
fs::path ensure_drav_checkout_for_workspace(const fs::path& project, const std::string& workspace_id,
                                            const fs::path& scene) {
  const std::string id = workspace_id.empty() ? std::string("main") : workspace_id;
  const fs::path root = checkout_root_for_workspace_id(project, id);
  if (id == "main") return root;
  const fs::path relative = scene.empty() ? fs::path() : scene_relative_path(project, scene);
  const std::vector<std::string> roots = scene_root_files(project, scene);
  // A scene path equal to the project folder itself becomes ".", which names no file to check for.
  const bool has_scene = !relative.empty() && relative != ".";
  const fs::path marker = root / ".derived" / "drav-materialization-v1";
  std::error_code error;
  // The marker must hold exactly the id and a newline, so "ws1" needs "ws1\n". A missing marker
  // reads as empty text and never matches. A scene absent from the checkout also forces the switch
  // and sync again.
  const bool materialized = fs::exists(root / ".drav" / "config.toml", error) &&
                            (!has_scene || fs::exists(root / relative, error)) && read_text_file(marker) == id + "\n";
  if (materialized) return root;
  clone_drav_checkout_if_needed(project, root, roots, true, false);
  const std::string remote = project_drav_remote_url(project);
  switch_drav_checkout(root, remote, id);
  sync_drav_checkout(root, remote, "", roots, false, "drav_revision_sync");
  if (has_scene && !fs::exists(root / relative, error)) {
    throw std::runtime_error("workspace scene did not materialize after Drav sync: " + relative.generic_string());
  }
  // Written last, after the scene check, so a failure in any earlier step leaves no new marker and
  // the next call repeats the switch and sync.
  write_text_file_atomically(marker, id + "\n");
  return root;
}

// Drops the two checkout folders and the workspace id after them:
// /p/.derived/drav-workspaces/ws1/scenes/a.x has its match at index 2, keeps /p, resumes at index
// 5 and gives /p/scenes/a.x. Relative paths, and absolute ones without that folder pair, are only
// normalized.
fs::path workspace_independent_project_path(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  if (!normal.is_absolute()) return normal;
  std::vector<fs::path> parts(normal.begin(), normal.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != ".derived" || parts[i + 1] != "drav-workspaces") continue;
    // The checkout base itself names no workspace, so there is nothing to map and it is returned
    // as is.
    if (i + 2 >= parts.size()) return normal;
    fs::path out;
    for (std::size_t k = 0; k < i; ++k) out /= parts[k];
    for (std::size_t k = i + 3; k < parts.size(); ++k) out /= parts[k];
    return out.lexically_normal();
  }
  return normal;
}

}  // namespace nalvo::workspace_detail
