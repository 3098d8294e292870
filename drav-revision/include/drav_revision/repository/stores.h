#pragma once
// Process-wide state that keeps concurrent calls on one repository in order and its stores
// open once: the exclusive access to a repository directory (an operating-system lock shared
// by every call of the process on that repository), and the caches of open stores, on disk
// (weak references: an unused store is closed) and in memory (kept for the process).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "drav_base/error/result.h"
#include "drav_base/fs/lock.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/errors.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/maintenance/store_maintenance.h"

namespace drav_revision::repository {

// The held exclusive access to one repository directory; unlocked when the last holder goes.
struct RepositoryLock {
    drav_base::fs::lock::FSLock lock;
};

// Shares the live lock of the directory, or takes the operating-system lock on its "lock" file
// (waiting, on the blocking pool, while another process holds it). "Failed to get exclusive
// access to repository" when it cannot be taken; a later call tries again.
drav_base::runtime::Task<drav_base::Result<std::shared_ptr<RepositoryLock>, RepositoryError>>
get_or_create_repository_lock(std::filesystem::path directory);

// An immutable store with the maintenance that keeps it within its limits.
struct ImmutableStoreHandle {
    std::shared_ptr<drav_storage::local::LocalImmutableStore> store;
    std::shared_ptr<drav_storage::maintenance::StoreMaintenance> maintenance;
};

struct ImmutableStoreSettings {
    std::optional<std::uint64_t> max_capacity;
    std::optional<std::uint64_t> max_size;
    std::optional<std::chrono::nanoseconds> eviction_delay;
    std::optional<std::chrono::nanoseconds> compaction_delay;
    bool verify_write = false;
    // The store's groups are set up as the call first uses them (a write sets up what it needs);
    // without it every group is set up at the opening, whoever opened the store.
    bool lazy_group_setup = false;
};

struct ClientStores {
    std::shared_ptr<ImmutableStoreHandle> immutable;
    std::shared_ptr<drav_storage::local::LocalMutableStore> mutable_store;
};

// New in-memory stores, never cached by this call.
drav_base::runtime::Task<drav_base::Result<ClientStores, RepositoryError>> create_client_memory_stores();
// The stores of the repository directory: the cached ones while they live, else opened (on
// the blocking pool) and cached. A configured shared store is refused: this build has none.
drav_base::runtime::Task<drav_base::Result<std::shared_ptr<ImmutableStoreHandle>, RepositoryError>>
create_client_immutable_store(ImmutableStoreSettings settings, std::filesystem::path directory,
                              RepositoryConfig config);
// With `lazy_group_setup` the mutable store's groups are set up as the call first uses them (a
// write sets up what it needs); without it every group is set up, whoever opened the store.
drav_base::runtime::Task<drav_base::Result<std::shared_ptr<drav_storage::local::LocalMutableStore>, RepositoryError>>
create_client_mutable_store(std::filesystem::path directory, RepositoryConfig config, bool lazy_group_setup = false);

std::optional<ClientStores> get_cached_in_memory_stores(const std::filesystem::path& directory);
void cache_in_memory_stores(const std::filesystem::path& directory, const ClientStores& stores);

// Forgets every cached store of the directory (on disk and in memory); users keep theirs.
void release_cached_stores(const std::filesystem::path& directory);

}  // namespace drav_revision::repository
