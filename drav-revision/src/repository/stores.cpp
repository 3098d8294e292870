#include "drav_revision/repository/stores.h"

#include <map>
#include <mutex>
#include <string>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_revision/repository/shared_store.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/maintenance/maintenance_tasks.h"

namespace drav_revision::repository {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;
using drav_storage::local::LocalMutableStore;

namespace {

constexpr std::string_view repository_target = "drav_revision::repository";

// A map of weak (or strong) entries with a creation mutex per key, so that one task at a time
// creates the object of a key while the others wait and then find it.
template <class Value>
struct Cache {
    std::mutex mu;
    std::map<std::string, Value> entries;
    std::map<std::string, std::shared_ptr<rt::Semaphore>> creation;

    std::shared_ptr<rt::Semaphore> creation_mutex(const std::string& key) {
        std::lock_guard guard(mu);
        auto& slot = creation[key];
        if (!slot) slot = std::make_shared<rt::Semaphore>(1);
        return slot;
    }
};

template <class T>
std::shared_ptr<T> live(Cache<std::weak_ptr<T>>& cache, const std::string& key) {
    std::lock_guard guard(cache.mu);
    auto found = cache.entries.find(key);
    return found == cache.entries.end() ? nullptr : found->second.lock();
}

template <class T>
void record(Cache<std::weak_ptr<T>>& cache, const std::string& key, const std::shared_ptr<T>& value) {
    std::lock_guard guard(cache.mu);
    cache.entries[key] = value;
}

// Keys are the paths with their components normalised, so that two spellings of one
// directory ("a/./b", "a/b/") share an entry.
std::string key_of(const fs::path& path) {
    fs::path key = path.lexically_normal();
    if (key.has_relative_path() && !key.has_filename()) key = key.parent_path();
    return key.string();
}

// Made on first use, never torn down: stores and locks may be released at exit.
Cache<std::weak_ptr<RepositoryLock>>& lock_cache() {
    static auto* cache = new Cache<std::weak_ptr<RepositoryLock>>;
    return *cache;
}
Cache<std::weak_ptr<ImmutableStoreHandle>>& immutable_cache() {
    static auto* cache = new Cache<std::weak_ptr<ImmutableStoreHandle>>;
    return *cache;
}
Cache<std::weak_ptr<LocalMutableStore>>& mutable_cache() {
    static auto* cache = new Cache<std::weak_ptr<LocalMutableStore>>;
    return *cache;
}
Cache<ClientStores>& memory_cache() {
    static auto* cache = new Cache<ClientStores>;
    return *cache;
}

// Waits for a key's creation mutex; released when the permit goes.
rt::Task<std::optional<rt::Semaphore::Permit>> take(std::shared_ptr<rt::Semaphore> mutex) {
    auto acquiring = mutex->acquire();
    co_return co_await std::move(acquiring);
}

drav_storage::local::ImmutableStoreOptions store_options(const ImmutableStoreSettings& settings) {
    drav_storage::local::ImmutableStoreOptions options;
    options.max_capacity = settings.max_capacity;
    options.max_size = settings.max_size;
    options.eviction_delay = settings.eviction_delay;
    options.compaction_delay = settings.compaction_delay;
    options.verify_write = settings.verify_write;
    options.lazy_group_setup = settings.lazy_group_setup;
    options.lazy_write_setup = settings.lazy_group_setup;
    return options;
}

// The directory whose stores the repository uses: its shared store when it is configured for
// one, else its own metadata directory.
rt::Task<Result<fs::path, RepositoryError>> store_directory(fs::path directory, const RepositoryConfig& config) {
    using Out = Result<fs::path, RepositoryError>;
    auto finding = shared_store::get_shared_store_path_for_repo(config);
    auto shared = co_await std::move(finding);
    if (!shared) {
        co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
            std::move(shared).error(),
            drav_error_set::Location::at(std::source_location::current(), "Failed to load shared store"))));
    }
    if (shared.value()) co_return *shared.value();
    co_return directory;
}

}  // namespace

rt::Task<Result<std::shared_ptr<RepositoryLock>, RepositoryError>> get_or_create_repository_lock(fs::path directory) {
    using Out = Result<std::shared_ptr<RepositoryLock>, RepositoryError>;
    const std::string key = key_of(directory);
    auto& cache = lock_cache();
    if (auto held = live(cache, key)) co_return held;
    auto taking = take(cache.creation_mutex(key));
    auto permit = co_await std::move(taking);
    if (auto held = live(cache, key)) co_return held;
    auto locking = util::fs::on_blocking_pool(
        [directory]() -> Result<drav_base::fs::lock::FSLock, std::string> {
            try {
                return drav_base::fs::lock::FSLock::acquire_directory_lock(directory);
            } catch (const std::exception& error) {
                return Err(std::string(error.what()));
            }
        },
        Result<drav_base::fs::lock::FSLock, std::string>(Err(std::string("the blocking task failed"))));
    auto locked = co_await std::move(locking);
    if (!locked) {
        co_return Out(Err(RepositoryError::internal_with_context(StringError{std::move(locked).error()},
                                                                 "Failed to get exclusive access to repository")));
    }
    auto lock = std::make_shared<RepositoryLock>(RepositoryLock{std::move(locked).value()});
    record(cache, key, lock);
    co_return lock;
}

rt::Task<Result<ClientStores, RepositoryError>> create_client_memory_stores() {
    using Out = Result<ClientStores, RepositoryError>;
    auto immutable = drav_storage::maintenance::create_maintained(std::nullopt, {}, false);
    if (!immutable) co_return Out(Err(from_store_error(immutable.error(), "Failed to create local store")));
    auto mutable_store = drav_storage::local::create_mutable_store(std::nullopt, 1, 1, 1000);
    if (!mutable_store) co_return Out(Err(from_store_error(mutable_store.error(), "Failed to create local store")));
    auto handle = std::make_shared<ImmutableStoreHandle>(
        ImmutableStoreHandle{std::move(immutable.value().store), std::move(immutable.value().maintenance)});
    co_return ClientStores{std::move(handle), std::move(mutable_store).value()};
}

rt::Task<Result<std::shared_ptr<ImmutableStoreHandle>, RepositoryError>> create_client_immutable_store(
    ImmutableStoreSettings settings, fs::path directory, RepositoryConfig config) {
    using Out = Result<std::shared_ptr<ImmutableStoreHandle>, RepositoryError>;
    auto choosing = store_directory(std::move(directory), config);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return Out(Err(std::move(chosen).error()));
    directory = std::move(chosen).value();
    const std::string key = key_of(directory);
    auto& cache = immutable_cache();
    std::shared_ptr<ImmutableStoreHandle> held = live(cache, key);
    // Held until the store is made and recorded, so that one task at a time opens it.
    std::optional<rt::Semaphore::Permit> permit;
    if (!held) {
        auto taking = take(cache.creation_mutex(key));
        permit = co_await std::move(taking);
        held = live(cache, key);
    }
    if (held) {
        DRAV_LOG_DEBUG(repository_target, "Reusing cached immutable store");
        // A store opened by a call that only reads may have groups not set up yet: a call that
        // may write sets them up, and fails as an opening would when that fails.
        if (!settings.lazy_group_setup) {
            using Prepared = drav_base::Result<void, std::string>;
            auto preparing = util::fs::on_blocking_pool(
                [store = held->store]() -> Prepared {
                    auto prepared = store->prepare_all_groups();
                    if (!prepared) return Prepared(Err(prepared.error().display()));
                    return Prepared();
                },
                Prepared(Err(std::string("the blocking task failed"))));
            auto prepared = co_await std::move(preparing);
            if (!prepared) {
                co_return Out(Err(RepositoryError::internal_with_context(StringError{std::move(prepared).error()},
                                                                         "Failed to create local store")));
            }
        }
        co_return held;
    }
    using Opened = Result<drav_storage::maintenance::MaintainedStore, drav_storage::StoreError>;
    auto opening = util::fs::on_blocking_pool(
        [directory, options = store_options(settings)] {
            return drav_storage::maintenance::create_maintained(directory, options, false);
        },
        Opened(Err(drav_storage::StoreError::internal("the blocking task failed"))));
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(from_store_error(opened.error(), "Failed to create local store")));
    auto handle = std::make_shared<ImmutableStoreHandle>(
        ImmutableStoreHandle{std::move(opened.value().store), std::move(opened.value().maintenance)});
    record(cache, key, handle);
    co_return handle;
}

rt::Task<Result<std::shared_ptr<LocalMutableStore>, RepositoryError>> create_client_mutable_store(
    fs::path directory, RepositoryConfig config, bool lazy_group_setup) {
    using Out = Result<std::shared_ptr<LocalMutableStore>, RepositoryError>;
    const bool shared = config.shared_store_to_use && config.shared_store_to_use->use_shared_store == true;
    std::error_code ec;
    if (shared && fs::is_directory(directory / "mutable", ec)) {
        co_return Out(Err(RepositoryError::internal(
            "This repository has a local mutable store but is configured to use a shared store. Reclone the "
            "repository with `drav clone --use-shared-store` to use the shared mutable store.")));
    }
    auto choosing = store_directory(std::move(directory), config);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return Out(Err(std::move(chosen).error()));
    directory = std::move(chosen).value();
    const std::string key = key_of(directory);
    auto& cache = mutable_cache();
    std::shared_ptr<LocalMutableStore> held = live(cache, key);
    // Held until the store is made and recorded, so that one task at a time opens it.
    std::optional<rt::Semaphore::Permit> permit;
    if (!held) {
        auto taking = take(cache.creation_mutex(key));
        permit = co_await std::move(taking);
        held = live(cache, key);
    }
    if (held) {
        DRAV_LOG_DEBUG(repository_target, "Reusing cached mutable store");
        // A store opened by a call that only reads may have groups not set up yet: a call that
        // may write sets them up, and fails as an opening would when that fails.
        if (!lazy_group_setup) {
            using Prepared = Result<std::shared_ptr<LocalMutableStore>, drav_storage::StoreError>;
            auto preparing = util::fs::on_blocking_pool(
                [store = held]() -> Prepared {
                    auto prepared = store->prepare_all_groups();
                    if (!prepared) {
                        return Prepared(Err(drav_storage::StoreError::internal_with_context(
                            prepared.error().traced(), "Failed to create data store for repository")));
                    }
                    return Prepared(store);
                },
                Prepared(Err(drav_storage::StoreError::internal("the blocking task failed"))));
            auto prepared = co_await std::move(preparing);
            if (!prepared) co_return Out(Err(from_store_error(prepared.error(), "Failed to create local store")));
        }
        co_return held;
    }
    using Opened = Result<std::shared_ptr<LocalMutableStore>, drav_storage::StoreError>;
    auto opening = util::fs::on_blocking_pool(
        [directory, lazy_group_setup] {
            // No delayed writes: an anchor written on its own could reach the disk ahead of
            // the content it names. Each call writes its stores, in order, before it completes.
            return drav_storage::local::create_mutable_store(directory, 0, 1, 1000, lazy_group_setup, lazy_group_setup);
        },
        Opened(Err(drav_storage::StoreError::internal("the blocking task failed"))));
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(from_store_error(opened.error(), "Failed to create local store")));
    record(cache, key, opened.value());
    co_return std::move(opened).value();
}

std::optional<ClientStores> get_cached_in_memory_stores(const fs::path& directory) {
    auto& cache = memory_cache();
    std::lock_guard guard(cache.mu);
    auto found = cache.entries.find(key_of(directory));
    if (found == cache.entries.end() || !found->second.immutable || !found->second.mutable_store) return std::nullopt;
    return found->second;
}

void cache_in_memory_stores(const fs::path& directory, const ClientStores& stores) {
    auto& cache = memory_cache();
    std::lock_guard guard(cache.mu);
    cache.entries[key_of(directory)] = stores;
}

void release_cached_stores(const fs::path& directory) {
    // Only the in-memory stores are held by the cache. A disk store is held by its users alone
    // (running calls, flush and keep-alive tasks) and closes when they are done; while one of
    // them still holds it, the next opening shares it: a second object of the same folder
    // would wait for the folder's lock until the first went, and would not see what the first
    // has not written yet.
    auto& cache = memory_cache();
    std::lock_guard guard(cache.mu);
    cache.entries.erase(key_of(directory));
}

}  // namespace drav_revision::repository
