#pragma once

// Where each checkout of a project lives below P/.derived/drav-workspaces, how a checkout is
// cloned, switched to a branch and synced, and the project's shared store, which workspace
// checkouts use together so that content fetched for one is stored once for all.

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo::workspace_detail {

inline const char* const kNoRemoteMessage =
    "native Drav workspaces require a configured Drav remote. Set dravRemoteURL in project.json or "
    "NALVO_DRAV_REMOTE_URL.";
// Throws kNoRemoteMessage when the project has no remote.
void require_project_remote(const std::filesystem::path& project);

// Refuses an id other than "main" or empty that is not a valid workspace id, before it can
// become a folder name: "invalid workspace id: " and the id.
void require_workspace_folder_id(const std::string& id);

std::filesystem::path workspace_checkout_base(const std::filesystem::path& project);
std::filesystem::path checkout_root_for_workspace_id(const std::filesystem::path& project, const std::string& id);
std::filesystem::path workspace_main_commit_checkout(const std::filesystem::path& project);
std::filesystem::path workspace_shared_store_path(const std::filesystem::path& project);
std::string workspace_shared_store_path_string(const std::filesystem::path& project);

std::filesystem::path relative_to_project(const std::filesystem::path& project, const std::filesystem::path& path);
std::filesystem::path scene_relative_path(const std::filesystem::path& project, const std::filesystem::path& scene);
// The root files of the clone and sync of a scene's checkout: the whole tree (see the definition).
std::vector<std::string> scene_root_files(const std::filesystem::path& project, const std::filesystem::path& scene);

bool drav_checkout_uses_project_shared_store(const std::filesystem::path& project,
                                             const std::filesystem::path& checkout);
void ensure_workspace_shared_store(const std::filesystem::path& project);
void clone_drav_checkout_if_needed(const std::filesystem::path& project, const std::filesystem::path& checkout,
                                   const std::vector<std::string>& root_files, bool use_shared_store, bool bare);
std::filesystem::path ensure_drav_branch_checkout(const std::filesystem::path& project,
                                                  const std::filesystem::path& checkout,
                                                  const std::filesystem::path& scene, const std::string& branch);
std::filesystem::path ensure_drav_checkout_for_workspace(const std::filesystem::path& project,
                                                         const std::string& workspace_id,
                                                         const std::filesystem::path& scene);

// Syncs a checkout to a revision (empty: the latest) through drav_revision_sync.
void sync_drav_checkout(const std::filesystem::path& checkout, const std::string& remote_url,
                        const std::string& revision, const std::vector<std::string>& root_files, bool reset,
                        const std::string& call_name);

// A file inside a workspace checkout mapped to its counterpart in the project folder.
std::filesystem::path workspace_independent_project_path(const std::filesystem::path& path);

}  // namespace nalvo::workspace_detail
