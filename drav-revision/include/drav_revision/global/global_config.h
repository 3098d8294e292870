#pragma once
// The per-user global configuration: which directory holds the shared store of each remote,
// and whether new working copies use a shared store automatically. Kept in "config.toml" of
// the global configuration directory; a read-modify-write holds "config.toml.lock".

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_base/fs/lock.h"

namespace drav_revision::global {

class GlobalConfigError {
public:
    explicit GlobalConfigError(std::string underlying) : underlying_(std::move(underlying)) {}
    GlobalConfigError& context(std::string text) {
        context_ = std::move(text);
        return *this;
    }
    // "<latest context>: <underlying>", or the underlying error alone.
    std::string display() const { return context_.empty() ? underlying_ : context_ + ": " + underlying_; }

private:
    std::string underlying_;
    std::string context_;
};

struct DefaultSharedStoreConfigValue {
    std::string path_to_store;
    bool operator==(const DefaultSharedStoreConfigValue&) const = default;
};

struct GlobalConfig {
    std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores;  // byte order of keys
    std::optional<bool> use_shared_store_automatically;

    // Keys as stored; takes no lock. The file is replaced atomically by `save`, so this sees
    // either the old or the new file, never a part of one.
    static drav_base::Result<GlobalConfig, GlobalConfigError> load();
    struct Locked;
    static drav_base::Result<Locked, GlobalConfigError> load_locked();
    // Writes the file under a temporary name and renames it into place; always releases the lock.
    static drav_base::Result<void, GlobalConfigError> save(GlobalConfig config, drav_base::fs::lock::FSLock lock);

    drav_base::Result<void, GlobalConfigError> set_default_path_for_remote_url(std::string_view url,
                                                                               const std::filesystem::path& path);
    drav_base::Result<std::filesystem::path, GlobalConfigError> default_shared_store_directory_for_remote(
        std::string_view url) const;
    static drav_base::Result<std::filesystem::path, GlobalConfigError> suggested_path_for_remote_url(
        std::string_view url);
    static std::string shared_store_subdir_for_remote(std::string_view url);

    bool operator==(const GlobalConfig&) const = default;
};

struct GlobalConfig::Locked {
    GlobalConfig config;
    drav_base::fs::lock::FSLock lock;
};

drav_base::Result<std::filesystem::path, GlobalConfigError> get_global_config_dir();
drav_base::Result<std::filesystem::path, GlobalConfigError> get_global_data_dir();
drav_base::Result<std::filesystem::path, GlobalConfigError> global_config_toml_path();
drav_base::Result<void, GlobalConfigError> make_path_if_nonexistent(const std::filesystem::path& directory);

// The text after the first "://" (or the whole text), without trailing '/'.
std::string_view normalize_remote_url(std::string_view url);

// The TOML text of a configuration, in the writer's pretty form, entries in key order.
std::string format_global_config(const GlobalConfig& config);
// Parses "config.toml" text; "invalid config" when it is not TOML or not a configuration.
drav_base::Result<GlobalConfig, GlobalConfigError> parse_global_config(std::string_view text);

}  // namespace drav_revision::global
