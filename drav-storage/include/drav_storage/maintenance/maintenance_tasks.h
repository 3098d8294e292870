#pragma once
// The background tasks that keep a local immutable store within its limits: the evictor (entry
// count) and the compactor (pack-file bytes). Each holds only a weak reference to the store's
// maintenance, which owns the store: when the owner lets go of it, the task notices at the start
// of its next pass and ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "drav_base/runtime/task.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/maintenance/store_maintenance.h"
#include "drav_storage/result.h"
#include "drav_storage/store_error.h"

namespace drav_storage::maintenance {

// Capacities below this many entries are raised to it.
inline constexpr std::uint64_t min_evictor_capacity = 1048576;
inline constexpr std::chrono::seconds default_eviction_interval{10};
inline constexpr std::chrono::seconds default_compaction_interval{86400};

drav_base::runtime::Task<void> evictor(std::weak_ptr<StoreMaintenance> maintenance, std::uint64_t capacity,
                                       std::optional<std::chrono::nanoseconds> interval, bool durable);
drav_base::runtime::Task<void> compactor(std::weak_ptr<StoreMaintenance> maintenance, std::uint64_t max_size,
                                         std::optional<std::chrono::nanoseconds> interval, bool durable);

// Starts the evictor when the options configure a capacity other than 0 and the compactor when
// they configure a size other than 0, both non-durable, on the shared runtime. Nothing waits
// for them.
void start_maintenance_tasks(const std::shared_ptr<StoreMaintenance>& maintenance,
                             const local::ImmutableStoreOptions& options);

struct MaintainedStore {
    std::shared_ptr<local::LocalImmutableStore> store;
    std::shared_ptr<StoreMaintenance> maintenance;
};

// Opens the store, loads every bucket when asked, and starts its maintenance tasks. The caller
// keeps `maintenance` for as long as it uses the store.
Result<MaintainedStore, StoreError> create_maintained(const std::optional<std::filesystem::path>& location,
                                                      const local::ImmutableStoreOptions& options, bool load_all);

}  // namespace drav_storage::maintenance
