#pragma once
// Shared stores: one pair of local stores per remote, kept outside every working tree, so
// that the repositories of one machine that talk to the same remote keep their content once.
//
//   <base>/<subdir of the remote>/shared_store    the stores and "global.toml"
//   <base>/<subdir of the remote>/global_store    the same under its older name (found, never made)
//   <base>/shared_store, <base>/global_store      a legacy single store, moved on first use
//
// "global.toml" of a store records the remote it belongs to; a repository configured for a
// shared store only opens a store whose remote is its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/repository/config.h"

namespace drav_revision::shared_store {

namespace kinds = drav_base::error;

using SharedStoreError =
    drav_error_set::ErrorSet<kinds::SharedStoreNotFound, kinds::AddressNotFound, kinds::Disconnected,
                             kinds::InvalidPath, kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated,
                             kinds::NotAuthorized, kinds::NotFound, kinds::NotSupported, kinds::Oversized,
                             kinds::PayloadNotFound, kinds::SlowDown>;

// "global.toml" of a store directory.
struct SharedStoreConfig {
    std::optional<std::string> remote_url;
    repository::StoreConfig store_config;
};
std::string format_shared_store_config(const SharedStoreConfig& config);
std::optional<SharedStoreConfig> parse_shared_store_config(std::string_view text);
// The settings a new store gets.
repository::StoreConfig default_store_config();

// True when both URLs are present and equal once normalised.
drav_base::Result<bool, SharedStoreError> remote_urls_equivalent(const std::optional<std::string>& store_url,
                                                                 const std::optional<std::string>& repository_url);
// dir/"shared_store", else dir/"global_store", else SharedStoreNotFound.
drav_base::Result<std::filesystem::path, SharedStoreError> find_existing_shared_store_in_dir(
    const std::filesystem::path& dir);
// The name of a remote's directory below a base. A name that would not stay below the base
// (empty, "." or "..") is refused as InvalidPath with the context "resolving shared store
// path", before anything is created or removed.
drav_base::Result<std::string, SharedStoreError> checked_subdir_for_remote(std::string_view remote_url);
// The per-remote directory: under the given base, or the remote's configured default.
drav_base::runtime::Task<drav_base::Result<std::filesystem::path, SharedStoreError>> resolve_shared_store_dir(
    std::optional<std::string> directory, std::optional<std::string> remote_url);
// Creates the stores and "global.toml" in the store directory; sends event 188.
drav_base::runtime::Task<drav_base::Result<void, SharedStoreError>> create_shared_store_at(
    std::filesystem::path store_directory, std::optional<std::string> remote_url);
// The store directory a repository configured for a shared store uses; none when it uses its own.
drav_base::runtime::Task<drav_base::Result<std::optional<std::filesystem::path>, SharedStoreError>>
get_shared_store_path_for_repo(repository::RepositoryConfig config);
// Makes sure the repository's shared store exists (moving a legacy one into place, or
// creating it) and records it as the remote's default when no path was given.
drav_base::runtime::Task<drav_base::Result<void, SharedStoreError>> ensure_shared_store_for_repo(
    repository::RepositoryConfig config);

}  // namespace drav_revision::shared_store

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::shared_store::SharedStoreError>
    : drav_revision::interface::CodesFor<drav_base::error::InvalidPath> {};
