#include "drav_revision/repository/shared_store.h"

#include <toml++/toml.h>

#include <sstream>

#include "drav_base/log/log.h"
#include "drav_revision/global/global_config.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/immutable_store.h"

namespace drav_revision::shared_store {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

template <class T, class E>
Result<T, SharedStoreError> wrapped(Result<T, E>&& result, std::string context,
                                    std::source_location where = std::source_location::current()) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(result).value();
        }
    }
    return Err(SharedStoreError::internal_with_context(std::move(result).error(), std::move(context), where));
}

// The store's "global.toml", read: none when there is none, an error when it cannot be read or
// parsed.
rt::Task<Result<std::optional<SharedStoreConfig>, std::string>> read_store_config(fs::path store) {
    auto reading = global::read_config_text(store / "global.toml");
    auto text = co_await std::move(reading);
    if (!text) co_return Result<std::optional<SharedStoreConfig>, std::string>(Err(text.error().message()));
    if (!text.value()) co_return std::optional<SharedStoreConfig>();
    auto parsed = parse_shared_store_config(*text.value());
    if (!parsed) co_return Result<std::optional<SharedStoreConfig>, std::string>(Err(std::string("invalid config")));
    co_return std::optional<SharedStoreConfig>(std::move(parsed));
}

std::string quoted(const std::optional<std::string>& text) { return "\"" + text.value_or("") + "\""; }

}  // namespace

repository::StoreConfig default_store_config() {
    repository::StoreConfig config;
    config.max_capacity = 10485760;
    config.eviction_delay = 10;
    config.max_size = 10737418240ULL;
    config.compaction_delay = 30;
    return config;
}

std::string format_shared_store_config(const SharedStoreConfig& config) {
    toml::table root;
    if (config.remote_url) root.insert("remote_url", *config.remote_url);
    toml::table store;
    auto put = [&](std::string_view key, const std::optional<std::uint64_t>& value) {
        if (value) store.insert(key, static_cast<std::int64_t>(*value));
    };
    put("max_capacity", config.store_config.max_capacity);
    put("eviction_delay", config.store_config.eviction_delay);
    put("max_size", config.store_config.max_size);
    put("compaction_delay", config.store_config.compaction_delay);
    if (config.store_config.verify_write) store.insert("verify_write", *config.store_config.verify_write);
    root.insert("store_config", std::move(store));
    std::ostringstream out;
    out << root << "\n";
    return out.str();
}

std::optional<SharedStoreConfig> parse_shared_store_config(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        SharedStoreConfig config;
        if (auto url = root["remote_url"].value<std::string>()) config.remote_url = *url;
        if (const toml::table* store = root["store_config"].as_table()) {
            auto u64 = [&](std::string_view key) -> std::optional<std::uint64_t> {
                if (auto v = (*store)[key].value<std::int64_t>(); v && *v >= 0) return static_cast<std::uint64_t>(*v);
                return std::nullopt;
            };
            config.store_config.max_capacity = u64("max_capacity");
            config.store_config.eviction_delay = u64("eviction_delay");
            config.store_config.max_size = u64("max_size");
            config.store_config.compaction_delay = u64("compaction_delay");
            config.store_config.verify_write = (*store)["verify_write"].value<bool>();
        }
        return config;
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

Result<bool, SharedStoreError> remote_urls_equivalent(const std::optional<std::string>& store_url,
                                                      const std::optional<std::string>& repository_url) {
    if (!store_url) return Err(SharedStoreError::internal("No shared store remote URL"));
    if (!repository_url) return Err(SharedStoreError::internal("No repository remote URL"));
    return global::normalize_remote_url(*store_url) == global::normalize_remote_url(*repository_url);
}

Result<fs::path, SharedStoreError> find_existing_shared_store_in_dir(const fs::path& dir) {
    std::error_code ec;
    for (const char* name : {"shared_store", "global_store"}) {
        if (fs::exists(fs::symlink_status(dir / name, ec))) return dir / name;
    }
    return Err(SharedStoreError(kinds::SharedStoreNotFound{(dir / "shared_store").string()}));
}

Result<std::string, SharedStoreError> checked_subdir_for_remote(std::string_view remote_url) {
    std::string name = global::GlobalConfig::shared_store_subdir_for_remote(remote_url);
    if (name.empty() || name == "." || name == "..") {
        SharedStoreError refused(kinds::InvalidPath{name});
        refused.push_trace(drav_error_set::Location::at(std::source_location::current(), "resolving shared store path"));
        return Err(std::move(refused));
    }
    return name;
}

rt::Task<Result<fs::path, SharedStoreError>> resolve_shared_store_dir(std::optional<std::string> directory,
                                                                      std::optional<std::string> remote_url) {
    using Out = Result<fs::path, SharedStoreError>;
    if (directory) {
        auto absolute = wrapped(util::path::make_absolute(fs::path(*directory)), "resolving shared store path");
        if (!absolute) co_return Out(Err(std::move(absolute).error()));
        if (!remote_url) co_return Out(Err(SharedStoreError::internal("no remote url")));
        auto subdir = checked_subdir_for_remote(*remote_url);
        if (!subdir) co_return Out(Err(std::move(subdir).error()));
        co_return absolute.value() / subdir.value();
    }
    auto loading = global::GlobalConfig::load();
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(SharedStoreError::internal_with_context(std::move(loaded).error(), "getting shared store path")));
    if (!remote_url) co_return Out(Err(SharedStoreError::internal("no remote url")));
    if (auto subdir = checked_subdir_for_remote(*remote_url); !subdir) co_return Out(Err(std::move(subdir).error()));
    co_return wrapped(loaded.value().default_shared_store_directory_for_remote(*remote_url), "getting shared store path");
}

rt::Task<Result<void, SharedStoreError>> create_shared_store_at(fs::path store_directory,
                                                                std::optional<std::string> remote_url) {
    using Out = Result<void, SharedStoreError>;
    const repository::StoreConfig defaults = default_store_config();
    drav_storage::local::ImmutableStoreOptions options;
    options.max_capacity = defaults.max_capacity;
    options.max_size = defaults.max_size;
    options.eviction_delay = std::chrono::seconds(*defaults.eviction_delay);
    options.compaction_delay = std::chrono::seconds(*defaults.compaction_delay);
    auto creating = util::fs::on_blocking_pool(
        [store_directory, options]() -> Result<void, std::string> {
            std::error_code ec;
            fs::create_directories(store_directory, ec);
            if (ec) return Err("creating " + store_directory.string() + ": " + ec.message());
            // Opened without maintenance tasks: nothing of this store may outlive the creation
            // and touch the directory afterwards.
            auto immutable = drav_storage::local::LocalImmutableStore::open(store_directory, options);
            if (!immutable) return Err("creating immutable store: " + immutable.error().display());
            if (auto flushed = immutable.value()->flush(true); !flushed.ok())
                return Err("creating immutable store: " + flushed.error().display());
            auto mutable_store = drav_storage::local::create_mutable_store(store_directory, 1, 1, 1000);
            if (!mutable_store) return Err("creating mutable store: " + mutable_store.error().display());
            if (auto flushed = mutable_store.value()->flush(true); !flushed.ok())
                return Err("creating mutable store: " + flushed.error().display());
            return {};
        },
        Result<void, std::string>(Err(std::string("background task failed"))));
    auto created = co_await std::move(creating);
    if (!created) {
        const std::string& text = created.error();
        const std::string context = text.rfind("creating mutable store", 0) == 0 ? "creating mutable store" : "creating immutable store";
        co_return Out(Err(SharedStoreError::internal_with_context(StringError{text}, context)));
    }
    if (interface::try_execution_context()) {
        DravSharedStoreCreatedEventData data{};
        data.path = interface::string_from(store_directory.string());
        interface::send_event(interface::Event::make(DRAV_EVENT_SHARED_STORE_CREATED, data));
    }
    SharedStoreConfig config{remote_url, defaults};
    const std::string text = format_shared_store_config(config);
    std::error_code error = drav_storage::local::replace_file(
        store_directory / "global.toml", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        true);
    if (error) {
        auto failure = SharedStoreError::internal_with_context(StringError{error.message()}, "writing config file");
        failure.push_trace(drav_error_set::Location::at(std::source_location::current(), "saving shared store config"));
        co_return Out(Err(std::move(failure)));
    }
    co_return Out();
}

rt::Task<Result<std::optional<fs::path>, SharedStoreError>> get_shared_store_path_for_repo(
    repository::RepositoryConfig config) {
    using Out = Result<std::optional<fs::path>, SharedStoreError>;
    if (!config.shared_store_to_use || config.shared_store_to_use->use_shared_store != true) {
        co_return std::optional<fs::path>();
    }
    auto resolving = resolve_shared_store_dir(config.shared_store_to_use->shared_store_path, config.remote_url);
    auto dir = co_await std::move(resolving);
    if (!dir) co_return Out(Err(std::move(dir).error()));
    auto store = find_existing_shared_store_in_dir(dir.value());
    if (!store) co_return Out(Err(std::move(store).error()));
    auto reading = read_store_config(store.value());
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(SharedStoreError(kinds::SharedStoreNotFound{store.value().string()})));
    std::optional<std::string> store_url;
    if (read.value()) store_url = read.value()->remote_url;
    auto same = remote_urls_equivalent(store_url, config.remote_url);
    if (!same) co_return Out(Err(std::move(same).error()));
    if (!same.value()) {
        co_return Out(Err(SharedStoreError::internal("Loading the shared store for a repo with remote url " +
                                                     quoted(config.remote_url) +
                                                     " but the shared store had the remote url " + quoted(store_url))));
    }
    co_return std::optional<fs::path>(store.value());
}

rt::Task<Result<void, SharedStoreError>> ensure_shared_store_for_repo(repository::RepositoryConfig config) {
    using Out = Result<void, SharedStoreError>;
    std::optional<std::string> path;
    if (config.shared_store_to_use) path = config.shared_store_to_use->shared_store_path;
    auto resolving = resolve_shared_store_dir(path, config.remote_url);
    auto dir = co_await std::move(resolving);
    if (!dir) co_return Out(Err(std::move(dir).error()));
    if (find_existing_shared_store_in_dir(dir.value())) co_return Out();
    const fs::path target = dir.value() / "shared_store";
    bool migrated = false;
    // A legacy store directly in the base directory moves into place when it is this remote's.
    if (dir.value().has_parent_path()) {
        if (auto legacy = find_existing_shared_store_in_dir(dir.value().parent_path())) {
            auto reading = read_store_config(legacy.value());
            auto read = co_await std::move(reading);
            std::optional<std::string> legacy_url;
            if (read && read.value()) legacy_url = read.value()->remote_url;
            auto same = remote_urls_equivalent(legacy_url, config.remote_url);
            if (same && same.value()) {
                std::error_code ec;
                fs::create_directories(dir.value(), ec);
                if (ec) {
                    co_return Out(Err(SharedStoreError::internal_with_context(
                        StringError{ec.message()}, "creating shared store directory " + dir.value().string())));
                }
                auto moving = util::fs::on_blocking_pool(
                    [from = legacy.value(), target]() -> Result<void, std::string> {
                        std::error_code error;
                        fs::rename(from, target, error);
                        if (error) return Err(error.message());
                        return {};
                    },
                    Result<void, std::string>(Err(std::string("background task failed"))));
                auto moved = co_await std::move(moving);
                if (!moved) {
                    co_return Out(Err(SharedStoreError::internal_with_context(
                        StringError{moved.error()},
                        "migrating legacy shared store " + legacy.value().string() + " to " + target.string())));
                }
                migrated = true;
            }
        }
    }
    if (!migrated) {
        DRAV_LOG_WARN("drav_revision::shared_store", "Creating new shared store for remote " +
                                                         config.remote_url.value_or("") + " in shared store at " +
                                                         target.string());
        auto creating = create_shared_store_at(target, config.remote_url);
        auto created = co_await std::move(creating);
        if (!created) co_return Out(Err(std::move(created).error()));
    }
    if (!path && config.remote_url && util::encoding::is_valid_utf8(dir.value().string())) {
        auto locking = global::GlobalConfig::load_locked();
        auto locked = co_await std::move(locking);
        if (!locked) co_return Out(Err(SharedStoreError::internal_with_context(std::move(locked).error(), "loading global config")));
        auto set = locked.value().config.set_default_path_for_remote_url(*config.remote_url, dir.value());
        if (!set) co_return Out(Err(SharedStoreError::internal_with_context(std::move(set).error(), "setting default shared store path")));
        auto saving = global::GlobalConfig::save(std::move(locked.value().config), std::move(locked.value().lock));
        auto saved = co_await std::move(saving);
        if (!saved) co_return Out(Err(SharedStoreError::internal_with_context(std::move(saved).error(), "saving global config")));
    }
    co_return Out();
}

}  // namespace drav_revision::shared_store
