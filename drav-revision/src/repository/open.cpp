#include "drav_revision/repository/open.h"

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/store/mutable_migration.h"
#include "drav_revision/switch/switch_record.h"
#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::repository {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;

namespace {

constexpr std::string_view repository_target = "drav_revision::repository";

// What opening reads from the repository directory, in one visit to the blocking pool.
struct DirectoryFiles {
    Result<drav_base::Context, std::error_code> id = Err(std::error_code());
    Result<instance::InstanceId, std::error_code> instance = Err(std::error_code());
    Result<RepositoryConfig, RepositoryError> config = RepositoryConfig{};
};

DirectoryFiles read_directory_files(const fs::path& directory) {
    DirectoryFiles files;
    files.id = read_id_from_file(directory / "id");
    if (!files.id) return files;
    files.instance = instance::InstanceId::read_from_file(directory / "instance");
    files.config = load_config(directory / "config.toml");
    return files;
}

ImmutableStoreSettings store_settings(const RepositoryConfig& config, AccessMode access, const drav_globals_t& globals) {
    ImmutableStoreSettings settings;
    settings.verify_write = config.store && config.store->verify_write == true;
    // Calls that write set up the groups they use as well (each write sets up what it needs).
    settings.lazy_group_setup = access != AccessMode::no_store;
    if (access == AccessMode::write && config.store && globals.storage_cache != 0) {
        settings.max_capacity = config.store->max_capacity.value_or(0);
        settings.max_size = config.store->max_size.value_or(0);
        settings.eviction_delay = std::chrono::seconds(config.store->eviction_delay.value_or(0));
        settings.compaction_delay = std::chrono::seconds(config.store->compaction_delay.value_or(0));
    }
    return settings;
}

}  // namespace

Result<std::shared_ptr<SharedConnect>, drav_storage::ProtocolError> connect(const drav_base::Context& repository_id,
                                                                           const drav_globals_t& globals,
                                                                           const RepositoryConfig& config,
                                                                           const std::string& identity) {
    using Out = Result<std::shared_ptr<SharedConnect>, drav_storage::ProtocolError>;
    if (globals.offline != 0 || !config.remote_url) {
        return Out(Err(drav_storage::ProtocolError(drav_base::error::NoRemote{})));
    }
    DRAV_LOG_DEBUG(repository_target, "Using repository config remote: " + *config.remote_url);
    if (config.remote_url->empty()) return Out(Err(drav_storage::ProtocolError(drav_base::error::NoRemote{})));
    return SharedConnect::start(*config.remote_url, identity, repository_id, globals.connect_setting);
}

rt::Task<Result<RepositoryRef, RepositoryError>> load_and_connect_with_token(std::shared_ptr<RepositoryWriteToken> token,
                                                                             fs::path root, AccessMode access) {
    using Out = Result<RepositoryRef, RepositoryError>;
    auto call = interface::execution_context();
    const drav_globals_t& globals = call->options();

    const RepositoryFormat format = detect_format(root);
    const fs::path directory = repository_directory(root, format);

    std::shared_ptr<RepositoryLock> lock;
    if (access != AccessMode::no_store) {
        auto locking = get_or_create_repository_lock(directory);
        auto locked = co_await std::move(locking);
        if (!locked) co_return Out(Err(std::move(locked).error()));
        lock = std::move(locked).value();
    }

    auto reading_files = util::fs::on_blocking_pool([directory] { return read_directory_files(directory); },
                                                     std::optional<DirectoryFiles>());
    auto files = co_await std::move(reading_files);
    if (!files) co_return Out(Err(RepositoryError::internal("Repository not found")));
    if (!files->id) {
        co_return Out(Err(RepositoryError::internal_with_context(StringError{files->id.error().message()},
                                                                 "Repository not found")));
    }
    const drav_base::Context id = files->id.value();
    if (!files->instance && files->instance.error() == std::errc::no_such_file_or_directory &&
        access == AccessMode::no_store) {
        co_return Out(Err(RepositoryError::internal("Repository requires migration, open with disk access first")));
    }
    if (!files->instance && files->instance.error() != std::errc::no_such_file_or_directory) {
        co_return Out(Err(RepositoryError::internal_with_context(StringError{files->instance.error().message()},
                                                                 "Repository not found")));
    }
    if (!files->config) co_return Out(Err(std::move(files->config).error()));
    RepositoryConfig config = std::move(files->config).value();

    // The identity: the call's, else the configured one, else the one the remote knows us by.
    std::string identity(interface::string_view(globals.identity));
    bool learned = false;
    if (!identity.empty()) {
        DRAV_LOG_DEBUG(repository_target, "Using given identity: " + identity);
    } else if (config.identity) {
        identity = *config.identity;
        DRAV_LOG_DEBUG(repository_target, "Using repository config identity: " + identity);
    } else if (globals.offline == 0 && config.remote_url && !config.remote_url->empty()) {
        auto connecting = drav_transport::connect(*config.remote_url, "", id, globals.connect_setting);
        auto connected = co_await std::move(connecting);
        if (connected && !connected.value()->identity.empty()) {
            identity = connected.value()->identity;
            learned = true;
            DRAV_LOG_DEBUG(repository_target, "Using cached auth identity: " + identity);
        }
    }
    if (learned && access == AccessMode::write) {
        config.identity = identity;
        // A failed save leaves the file as it was; the identity is still used for this call.
        auto saving_config = util::fs::on_blocking_pool(
            [path = directory / "config.toml", config] { return save_config(path, config).ok(); }, false);
        (void)co_await std::move(saving_config);
    }

    auto connect_started = connect(id, globals, config, identity);

    RepositoryContext::Parts parts;
    if (access == AccessMode::no_store) {
        auto stores = co_await create_client_memory_stores();
        if (!stores) co_return Out(Err(std::move(stores).error()));
        parts.immutable = std::move(stores.value().immutable);
        parts.mutable_store = std::move(stores.value().mutable_store);
    } else if (globals.in_memory != 0) {
        if (auto cached = get_cached_in_memory_stores(directory)) {
            DRAV_LOG_DEBUG(repository_target, "Reusing cached in-memory stores");
            parts.immutable = cached->immutable;
            parts.mutable_store = cached->mutable_store;
        } else {
            auto stores = co_await create_client_memory_stores();
            if (!stores) co_return Out(Err(std::move(stores).error()));
            cache_in_memory_stores(directory, stores.value());
            parts.immutable = std::move(stores.value().immutable);
            parts.mutable_store = std::move(stores.value().mutable_store);
        }
    } else {
        auto opening_immutable = create_client_immutable_store(store_settings(config, access, globals), directory,
                                                                config);
        auto immutable = co_await std::move(opening_immutable);
        if (!immutable) co_return Out(Err(std::move(immutable).error()));
        auto opening_mutable = create_client_mutable_store(directory, config, access != AccessMode::no_store);
        auto mutable_store = co_await std::move(opening_mutable);
        if (!mutable_store) co_return Out(Err(std::move(mutable_store).error()));
        parts.immutable = std::move(immutable).value();
        parts.mutable_store = std::move(mutable_store).value();
    }

    // The connect's outcome when the upgrade had to wait for it; otherwise it stays running.
    std::optional<ConnectResult> awaited_connection;
    if (parts.mutable_store->needs_upgrade()) {
        DRAV_LOG_DEBUG(repository_target, "Upgrading local mutable store");
        // Spelled as an if: GCC evaluates both arms of a conditional expression that holds a
        // co_await, which read the error of a connect that had started.
        if (connect_started) {
            auto waiting = connect_started.value()->wait();
            awaited_connection.emplace(co_await std::move(waiting));
        } else {
            awaited_connection.emplace(Err(connect_started.error()));
        }
        const ConnectResult& connection = *awaited_connection;
        if (!connection) {
            co_return Out(Err(RepositoryError::internal(
                "Unable to upgrade local store to current client, need a connection to server")));
        }
        // The store is opened again for the conversion, and once more after it: no object
        // that saw the old layout may stay in use, and every holder of one is let go before
        // the next opening, which would otherwise share it.
        parts.mutable_store.reset();
        auto reopening = create_client_mutable_store(directory, config);
        auto reopened = co_await std::move(reopening);
        if (!reopened) co_return Out(Err(std::move(reopened).error()));
        std::shared_ptr<drav_storage::local::LocalMutableStore> initial = std::move(reopened).value();
        if (initial->needs_upgrade()) {
            std::optional<drav_base::Result<void, drav_storage::StoreError>> converted;
            {
                RepositoryContext::Parts reading;
                reading.immutable = parts.immutable;
                reading.mutable_store = initial;
                reading.id = id;
                reading.format = format;
                reading.connect_option = globals.connect_setting;
                reading.remote = RemoteState::from_result(connection);
                auto reader = std::make_shared<RepositoryContext>(reading);
                auto resolving = reader->remote();
                auto remote = co_await std::move(resolving);
                const std::optional<fs::path> store_root = initial->root();
                auto converting = store::migrate_initial_to_typed(std::move(reading),
                                                                  remote ? remote.value() : nullptr, store_root);
                converted.emplace(co_await std::move(converting));
            }
            if (!*converted) {
                co_return Out(Err(from_store_error(converted->error(), "Failed to create local store")));
            }
        }
        initial.reset();
        auto upgrading = create_client_mutable_store(directory, config);
        auto upgraded = co_await std::move(upgrading);
        if (!upgraded) co_return Out(Err(std::move(upgraded).error()));
        parts.mutable_store = std::move(upgraded).value();
        DRAV_LOG_DEBUG(repository_target, "Upgraded local mutable store");
    }

    // A store from an older client may sit beside a configuration that predates what the
    // connection now knows (its URL as parsed, the identity it signed in with): bring the file
    // in line, as the rest of this opening already works with the connection's values.
    if (awaited_connection && awaited_connection->ok()) {
        const ConnectionRef& connection = awaited_connection->value();
        const std::string& url = connection->remote.as_str();
        const std::string& known = connection->identity;
        const bool url_changed = !url.empty() && url != config.remote_url.value_or("");
        const bool identity_changed = url == config.remote_url.value_or("") && known != config.identity.value_or("");
        if (url_changed || identity_changed) {
            config.remote_url = url;
            if (!known.empty()) config.identity = known;
            if (access == AccessMode::write) {
                // A failed save leaves the file as it was; this call goes on with the connection.
                auto saving = util::fs::on_blocking_pool(
                    [path = directory / "config.toml", config] { return save_config(path, config).ok(); }, false);
                (void)co_await std::move(saving);
            }
        }
    }

    parts.path = root;
    parts.filter = filter::load_for_working_tree(root);
    parts.id = id;
    parts.format = format;
    parts.write_token = std::move(token);
    parts.repository_lock = std::move(lock);
    parts.connect_option = globals.connect_setting;
    if (awaited_connection) {
        parts.remote = RemoteState::from_result(*awaited_connection);
    } else {
        parts.remote = connect_started
                           ? RemoteState::connecting(std::move(connect_started).value())
                           : RemoteState::from_result(ConnectResult(Err(std::move(connect_started).error())));
    }
    parts.settings.disable_upload = true;
    parts.settings.direct_file_write = config.file && config.file->direct_write == true;
    parts.settings.direct_file_io = config.file && config.file->direct_io == true;
    parts.settings.disable_cache = globals.content_cache == 0;

    // The instance: the "instance" file, else the record of an earlier instance at this path,
    // else a new id; a writing call registers it when the store lacks its registration.
    instance::WorkingCopy wc = RepositoryContext::make_working_copy(parts);
    auto settling = instance::settle_instance(wc, access != AccessMode::no_store);
    auto settled = co_await std::move(settling);
    if (!settled) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
            std::move(settled).error(), drav_error_set::Location::at(std::source_location::current()))));
    }
    parts.instance = settled.value();

    if (parts.write_token) {
        wc.instance = parts.instance;
        auto migrating = anchor::migrate_legacy_anchors(wc);
        auto migrated = co_await std::move(migrating);
        if (!migrated) {
            co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
                std::move(migrated).error(),
                drav_error_set::Location::at(std::source_location::current(), "Failed to migrate repository anchors"))));
        }
        auto removing = util::fs::on_blocking_pool(
            [wc] {
                remove_landed_switch_record_now(wc);
                return true;
            },
            false);
        (void)co_await std::move(removing);
    }
    co_return std::make_shared<RepositoryContext>(std::move(parts));
}

}  // namespace drav_revision::repository
