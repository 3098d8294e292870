#pragma once
// The per-user global configuration: which directory holds the shared store of each remote,
// and whether new working copies use a shared store automatically. Kept in "config.toml" of
// the global configuration directory; a read-modify-write holds "config.toml.lock". Also the
// generic reader of TOML configuration files (a shared store's "global.toml" among them).
//
// Reading, locking and saving are asynchronous: the file work and the wait for the lock run
// on the runtime's blocking pool.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drav_base/error/result.h"
#include "drav_base/fs/lock.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"

namespace drav_revision::global {

// The error set of the global configuration: one internal variant, a cause and the trace of
// the steps it failed in (the newest context is what it displays).
using GlobalConfigError = drav_error_set::ErrorSet<>;

// ---- Configuration files ------------------------------------------------------------------

// How a record is read from the TOML text of its file, specialised per record:
//   static std::optional<Record> decode(std::string_view text);  // none: not such a record
template <class Record>
struct ConfigFile;

template <class Record>
concept ConfigRecord = requires(std::string_view text) {
    { ConfigFile<Record>::decode(text) } -> std::same_as<std::optional<Record>>;
};

// The text of a configuration file, read whole on the blocking pool: none when there is no
// file; a file that cannot be read fails ("reading config file"), and so does one whose text is
// not UTF-8 ("invalid config").
drav_base::runtime::Task<drav_base::Result<std::optional<std::string>, GlobalConfigError>> read_config_text(
    std::filesystem::path path);

// The exclusive lock of a configuration file ("<name>.lock" beside it), waited for on the
// blocking pool; "Failed to acquire file lock" over the operating-system error.
drav_base::runtime::Task<drav_base::Result<drav_base::fs::lock::FSLock, GlobalConfigError>> lock_config_file(
    std::filesystem::path path);

// The record of a configuration file: none when there is no file, "invalid config" when its
// text is not TOML or not such a record, and the reading's error when it cannot be read.
template <ConfigRecord Record>
drav_base::runtime::Task<drav_base::Result<std::optional<Record>, GlobalConfigError>> load_config(
    std::filesystem::path path) {
    auto text = co_await read_config_text(std::move(path));
    if (!text) co_return drav_base::Err{std::move(text).error()};
    if (!text.value()) co_return std::optional<Record>();
    std::optional<Record> record = ConfigFile<Record>::decode(*text.value());
    if (!record) co_return drav_base::Err{GlobalConfigError::internal("invalid config")};
    co_return std::move(record);
}

template <class Record>
struct LockedConfigFile {
    std::optional<Record> record;
    drav_base::fs::lock::FSLock lock;
};

// load_config under the file's lock, which the result holds; a failed load releases it.
template <ConfigRecord Record>
drav_base::runtime::Task<drav_base::Result<LockedConfigFile<Record>, GlobalConfigError>> load_config_with_lock(
    std::filesystem::path path) {
    auto lock = co_await lock_config_file(path);
    if (!lock) co_return drav_base::Err{std::move(lock).error()};
    auto loaded = co_await load_config<Record>(std::move(path));
    if (!loaded) co_return drav_base::Err{std::move(loaded).error()};
    co_return LockedConfigFile<Record>{std::move(loaded).value(), std::move(lock).value()};
}

// ---- The global configuration -------------------------------------------------------------

struct DefaultSharedStoreConfigValue {
    std::string path_to_store;
    bool operator==(const DefaultSharedStoreConfigValue&) const = default;
};

struct GlobalConfig {
    std::map<std::string, DefaultSharedStoreConfigValue> default_shared_stores;  // byte order of keys
    std::optional<bool> use_shared_store_automatically;

    // Keys as stored; takes no lock. The file is replaced atomically by `save`, so this sees
    // either the old or the new file, never a part of one.
    static drav_base::runtime::Task<drav_base::Result<GlobalConfig, GlobalConfigError>> load();
    struct Locked;
    // Keys normalised (of keys that normalise alike, the smallest in byte order wins), with
    // the held lock.
    static drav_base::runtime::Task<drav_base::Result<Locked, GlobalConfigError>> load_locked();
    // Writes the file under a temporary name and renames it into place; always releases the lock.
    static drav_base::runtime::Task<drav_base::Result<void, GlobalConfigError>> save(GlobalConfig config,
                                                                                     drav_base::fs::lock::FSLock lock);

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

// The TOML text of a configuration, in the writer's pretty form, entries in key order.
std::string format_global_config(const GlobalConfig& config);
// Parses "config.toml" text; none when it is not TOML or not a configuration.
std::optional<GlobalConfig> parse_global_config(std::string_view text);

template <>
struct ConfigFile<GlobalConfig> {
    static std::optional<GlobalConfig> decode(std::string_view text) { return parse_global_config(text); }
};

drav_base::Result<std::filesystem::path, GlobalConfigError> get_global_config_dir();
drav_base::Result<std::filesystem::path, GlobalConfigError> get_global_data_dir();
drav_base::Result<std::filesystem::path, GlobalConfigError> global_config_toml_path();
drav_base::Result<void, GlobalConfigError> make_path_if_nonexistent(const std::filesystem::path& directory);

// The text after the first "://" (or the whole text), without trailing '/'.
std::string_view normalize_remote_url(std::string_view url);

}  // namespace drav_revision::global
