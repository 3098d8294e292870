#pragma once
// The repository's "config.toml": how the working copy reaches its remote and how its local
// stores behave. Keys not listed here are ignored when read and gone after the next save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_revision/global/global_config.h"
#include "drav_revision/repository/errors.h"

namespace drav_revision::repository {

struct SharedStoreToUseConfig {
    std::optional<std::string> shared_store_path;
    std::optional<bool> use_shared_store;
    bool operator==(const SharedStoreToUseConfig&) const = default;

    // The section the create and clone calls ask for: none unless the call or the global
    // configuration asks for a shared store; a given path cleaned and made absolute against
    // the current directory.
    static drav_base::Result<std::optional<SharedStoreToUseConfig>, RepositoryError> from_cli_args(
        const global::GlobalConfig& global, bool use_shared_store, std::string_view shared_store_path);
};

struct StoreConfig {
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> eviction_delay;  // seconds
    std::optional<std::uint64_t> max_size;
    std::optional<std::uint64_t> compaction_delay;  // seconds
    std::optional<bool> verify_write;
    bool operator==(const StoreConfig&) const = default;
};

struct FileConfig {
    std::optional<bool> direct_write;
    std::optional<bool> direct_io;
    std::optional<bool> flush_write;
    bool operator==(const FileConfig&) const = default;
};

struct RepositoryConfig {
    std::optional<std::string> remote_url;
    std::optional<std::string> identity;
    std::optional<SharedStoreToUseConfig> shared_store_to_use;
    std::optional<StoreConfig> store;
    std::optional<FileConfig> file;
    bool operator==(const RepositoryConfig&) const = default;
};

// The TOML text: `remote_url` and `identity` first (the player finds `remote_url` by a text
// search, so it is the first line when present), then the tables that are present.
std::string format_config(const RepositoryConfig& config);
// Decodes the text; fails with the reader's reason.
drav_base::Result<RepositoryConfig, std::string> parse_config(std::string_view text);

// Reads the file (blocking): a missing file is the empty configuration; a file that cannot be
// read, is not UTF-8 text or does not decode fails with "Failed to load config file".
drav_base::Result<RepositoryConfig, RepositoryError> load_config(const std::filesystem::path& path);
// `config.toml` of the repository directory the working tree uses.
drav_base::Result<RepositoryConfig, RepositoryError> load_repository_config(const std::filesystem::path& root);
// Writes the file (blocking) under a temporary name, synced and renamed into place, so that a
// crash leaves the old file or the new one; "Failed to save config file" on failure.
drav_base::Result<void, RepositoryError> save_config(const std::filesystem::path& path, const RepositoryConfig& config);

}  // namespace drav_revision::repository
