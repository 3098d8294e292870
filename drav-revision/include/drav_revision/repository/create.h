#pragma once
// Creating repositories: made known to the remote service (unless the call is offline or
// local), then laid out on disk with their stores, configuration, metadata and name-to-id
// entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository {

inline constexpr std::string_view default_branch_name = "main";
// The first 16 bytes of the BLAKE3 hash of "main".
drav_base::Context default_branch_id();

// 1 to 1000 bytes of ASCII letters, digits, "-", "_", "." and "/".
bool is_valid_name(std::string_view name);

struct CreateRequest {
    std::filesystem::path repository_path;  // absolute working-tree root
    std::optional<std::string> description;
    std::optional<SharedStoreToUseConfig> shared_store;
    std::optional<drav_base::Context> id;
    std::optional<std::pair<std::string, std::uint64_t>> creator;  // creator and creation time (ms)
    std::string repository_url;
};

// The whole create operation; sends the repository-created event (kind 131) on success.
// Runs inside a call's execution context.
drav_base::runtime::Task<drav_base::Result<void, CreateError>> create_with_metadata(CreateRequest request);

// The on-disk part: the repository directory, its stores and configuration; the context it
// gives holds the write token and no remote. The `id` file is written last, once everything
// else is on disk: a directory without it is not a repository yet, so a create cut short
// never leaves one that opens half made.
drav_base::runtime::Task<drav_base::Result<RepositoryRef, RepositoryError>> create_local(
    RepositoryConfig config, std::filesystem::path path, std::shared_ptr<RepositoryWriteToken> token,
    drav_base::Context id, drav_base::Context default_branch, bool in_memory);

}  // namespace drav_revision::repository
