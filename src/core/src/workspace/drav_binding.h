#pragma once

// How the workspace manager makes a library call: a globals record built for the checkout the
// call acts on, a fresh call state as the user-data word, the callback below copying out of
// every event what the player keeps (event memory is the library's and lives only during the
// callback), and a failed status turned into an exception naming the call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "drav.h"
#include "nalvo/workspace/project_workspace.h"
#include "nalvo/workspace/workspace_history.h"
#include "nalvo/workspace/workspace_merge.h"

namespace nalvo::workspace_detail {

struct DravWorkspaceState {
  struct FileIdentity {
    std::string path;  // as the library reports it
    std::string hash;  // 64 lower-case hex digits
    std::uint64_t value = 0;
  };
  std::uint32_t status = 0;
  std::string error_message;
  std::vector<ProjectWorkspace> branches;
  std::unordered_map<std::string, std::string> branch_categories;
  std::unordered_map<std::string, std::string> metadata;
  std::vector<ProjectWorkspaceDiffEntry> diff_entries;
  std::vector<std::string> conflict_paths;
  std::vector<std::string> paths;
  std::string revision_id;
  std::string remote_revision_id;
  std::uint64_t revision_number = 0;
  std::uint64_t remote_revision_number = 0;
  std::vector<ProjectWorkspaceRevision> revisions;
  std::vector<std::string> restored_paths;
  std::vector<std::string> diff_paths;
  std::uint64_t delta_count = 0;
  std::vector<FileIdentity> file_identities;

  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
};

// The record for a checkout: its path (pointing into this thread's path buffer, valid until
// the thread's next call of this function), offline and local set when no remote URL is
// given or recorded in the checkout's configuration, and the last option byte set.
drav_globals_t drav_globals_for(const std::filesystem::path& checkout, const std::string& remote_url);
// The same, then pointed at the remote: offline and local cleared, remote set.
drav_globals_t drav_remote_globals_for(const std::filesystem::path& checkout, const std::string& remote_url);

void drav_workspace_callback(const drav_event_t* event, std::uint64_t user_data);

// Throws "<name> failed", or "<name>: <message>", unless the call and its completion succeeded.
void require_drav_success(const std::string& name, std::uint32_t status, const DravWorkspaceState& state);

std::string drav_string_to_std(const drav_string_t& text);
std::string drav_hash_hex(const std::uint8_t* hash);
DravStringArray drav_string_array_view(const std::vector<std::string>& texts, std::vector<drav_string_t>& storage);
drav_string_t drav_string_view(const std::string& text);

void set_drav_branch_metadata(const std::filesystem::path& checkout, const std::string& branch,
                              const std::unordered_map<std::string, std::string>& entries);
void push_drav_branch(const std::filesystem::path& checkout, const std::string& branch,
                      const std::string& remote_url, bool force);

}  // namespace nalvo::workspace_detail
