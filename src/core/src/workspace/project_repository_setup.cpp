// Project repository initialization: the repository of a project created on this machine, and
// the remote repository of an imported project bootstrapped from a temporary checkout.
#include <stdexcept>

#include "drav_binding.h"
#include "nalvo/project/new_project_repository.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/workspace_lifecycle.h"
#include "project_tree.h"
#include "workspace_checkouts.h"
#include "workspace_commit.h"
#include "workspace_files.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// Searches the text of an exception, which is what the bootstrap has at hand when creation fails.
// The search is case-sensitive, hence two spellings of the same phrase.
bool means_already_exists(const std::string& message) {
  // The library renders the service's ALREADY_EXISTS status as "AlreadyExists: <text>".
  for (const char* phrase : {"Already exists", "already exists", "exists with id", "exist with id", "AlreadyExists:"}) {
    if (message.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// An empty remote selects the plain globals with no remote. The callback receives the state
// through user_data, and the check afterwards gets that same state together with the returned
// status.
void create_repository(const fs::path& folder, const std::string& remote, const std::string& url,
                       const std::string& description) {
  const drav_globals_t globals = remote.empty() ? drav_globals_for(folder, "") : drav_remote_globals_for(folder, remote);
  DravRepositoryCreateArgs args{};
  args.repository_url = drav_string_view(url);
  args.description = drav_string_view(description);
  DravWorkspaceState state;
  const std::uint32_t status = drav_repository_create(&globals, &args, state.user_data(), &drav_workspace_callback);
  require_drav_success("drav_repository_create", status, state);
}

// With the root /work/game, maps/a.txt becomes /work/game/maps/a.txt. The results are absolute
// only if the root is.
std::vector<std::string> absolute_files(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<std::string> paths;
  for (const std::string& file : files) paths.push_back((root / file).lexically_normal().string());
  return paths;
}

// Creates the remote repository or, if it already exists, clones it, then lays the project's files
// over the checkout, commits and pushes main. The checkout is temporary and is removed on success
// and on failure.
void bootstrap_missing_project_drav_remote(const fs::path& root) {
  const std::string remote = project_drav_remote_url(root);
  const std::string url = project_drav_repository_url(root);
  if (remote.empty() || url.empty()) {
    throw std::runtime_error("cannot bootstrap a Drav repository without a remote and repository URL");
  }
  // The process token keeps the checkouts of different processes apart; anything left under the
  // same name is removed before use.
  const fs::path checkout = workspace_checkout_base(root) / (".remote-bootstrap-" + workspace_process_token());
  remove_tree_quietly(checkout);
  std::error_code error;
  fs::create_directories(checkout, error);
  if (error) throw std::runtime_error("could not create Drav remote bootstrap checkout: " + error.message());
  try {
    try {
      create_repository(checkout, remote, url, "Vesk hosted project repository");
    } catch (const std::exception& failure) {
      // An existing repository is no failure here, so the bootstrap can be repeated. Other errors
      // go on to the outer handler, which removes the checkout.
      if (!means_already_exists(failure.what())) throw;
      // The failed creation may have left something behind, so the clone starts without the
      // folder.
      remove_tree_quietly(checkout);
      clone_drav_checkout_if_needed(root, checkout, visible_project_files(root), false, false);
    }
    // Runs after creation and after cloning alike, so the files listed next are the project's and
    // not just those of the clone.
    mirror_visible_project_files(root, checkout);
    const std::vector<std::string> paths = absolute_files(checkout, visible_project_files(checkout));
    // A project without visible files skips the commit, but the branch is still pushed.
    if (!paths.empty()) {
      drav_stage_and_commit(checkout, paths, remote, "Initialize imported Vesk project workspace state", nullptr);
    }
    push_drav_branch(checkout, "main", remote, true);
  } catch (...) {
    remove_tree_quietly(checkout);
    throw;
  }
  remove_tree_quietly(checkout);
}

// Can be run again: creation, commit and push are each skipped when the state found shows they are
// not needed.
void initialize_new_project_repository_with_workspaces(const fs::path& project) {
  const fs::path root = absolute_normalized(project);
  require_project_remote(root);
  ensure_project_drav_configuration(root);
  fs::path repository = project_drav_repository_path(root);
  // The .drav entry marks a repository that already exists and must not be created again.
  if (!fs::exists(repository / ".drav")) {
    std::error_code error;
    fs::create_directories(repository, error);
    if (error) throw std::runtime_error("could not create Drav repository path: " + error.message());
    const std::string remote = project_drav_remote_url(root);
    std::string url = project_drav_repository_url(root);
    // The URL falls back to the folder name and then to a fixed name, so creation never gets an
    // empty one. A repository in /work/game with no URL configured uses game.
    if (url.empty()) url = repository.filename().string();
    if (url.empty()) url = "VeskProject";
    create_repository(repository, remote, url, "Vesk content-addressed project repository");
  }
  repository = project_drav_repository_path(root);
  const std::string remote = project_drav_remote_url(root);
  DravWorkspaceState state;
  {
    const drav_globals_t globals = drav_globals_for(repository, remote);
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    const std::uint32_t status = drav_repository_status(&globals, &args, state.user_data(), &drav_workspace_callback);
    require_drav_success("drav_repository_status", status, state);
  }
  // A remote that already has a revision is left alone: nothing is committed or pushed.
  if (state.remote_revision_number != 0 || !state.remote_revision_id.empty()) return;
  const std::vector<std::string> files = visible_project_files(root);
  if (files.empty()) return;
  // Commits only when there is no local revision yet. If an earlier run committed but failed to
  // push, this run goes straight to the push.
  if (state.revision_number == 0 && state.revision_id.empty()) {
    drav_stage_and_commit(repository, absolute_files(root, files), remote, "Initialize Vesk project workspace state",
                          nullptr);
  }
  push_drav_branch(repository, "main", remote, true);
}

// Package creation reaches the initializer through nalvo_core, which does not link libdrav.
const bool installed = [] {
  // Runs while this file's static objects are initialized, so registration needs no explicit call.
  install_new_project_repository_initializer(&initialize_new_project_repository_with_workspaces);
  return true;
}();

}  // namespace

// Goes through the remote bootstrap without looking for a local repository first. Mentioning
// installed does nothing at run time; it is the one place that uses the variable.
void initialize_project_drav_repository(const fs::path& project) {
  (void)installed;
  const fs::path root = absolute_normalized(project);
  require_project_remote(root);
  ensure_project_drav_configuration(root);
  bootstrap_missing_project_drav_remote(root);
}

}  // namespace nalvo
