// The evictor and compactor loops.
#include "drav_storage/maintenance/maintenance_tasks.h"

#include <algorithm>
#include <exception>
#include <string>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/local/store_log.h"

namespace drav_storage::maintenance {

namespace rt = drav_base::runtime;
using drav_storage::local::LogLevel;
using drav_storage::local::store_log;

namespace {

constexpr std::string_view log_target = "drav_storage::maintenance";

void log_debug(const std::string& text) { store_log(LogLevel::Debug, log_target, text); }
void log_warn(const std::string& text) { store_log(LogLevel::Warn, log_target, text); }

// Rethrows the stored exception to learn its type, since an exception_ptr cannot be inspected
// directly. Must be given a non-null pointer.
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string("Task failed: ") + e.what();
    } catch (...) {
        return "Task failed";
    }
}

// One pass on the blocking pool. The job holds its own strong reference for as long as it
// runs; the loop keeps none across its sleeps.
rt::Task<std::optional<std::string>> evict_pass(std::shared_ptr<StoreMaintenance> m, std::uint64_t capacity,
                                                bool durable) {
    auto job = rt::spawn_blocking([m = std::move(m), capacity, durable] { return m->evict(capacity, durable); });
    std::exception_ptr failure;
    try {
        (void)co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return failure_text(failure);
    co_return std::nullopt;
}

using CompactResult = Result<std::optional<std::uint64_t>, StoreError>;

// Runs one compaction step on the blocking pool and folds both kinds of failure, a thrown
// exception and an error Result, into one text. On success a number is the position to resume
// from, and nullopt means the pass is complete.
rt::Task<Result<std::optional<std::uint64_t>, std::string>> compact_pass(std::shared_ptr<StoreMaintenance> m,
                                                                         std::uint64_t max_size,
                                                                         std::optional<std::uint64_t> resume_at,
                                                                         bool durable) {
    auto job = rt::spawn_blocking(
        [m = std::move(m), max_size, resume_at, durable] { return m->compact(max_size, resume_at, durable); });
    std::optional<CompactResult> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Err{failure_text(failure)};
    // result is filled only if the job did not throw, so it may be dereferenced only after the
    // failure check above.
    if (!result->ok()) co_return Err{result->error().display()};
    co_return result->value();
}

}  // namespace

// Evicts, sleeps and repeats until the StoreMaintenance object is gone. The weak pointer is locked
// anew for each pass, so a sleeping loop does not keep the object alive; it notices the loss when
// it next wakes.
rt::Task<void> evictor(std::weak_ptr<StoreMaintenance> maintenance, std::uint64_t capacity,
                       std::optional<std::chrono::nanoseconds> interval, bool durable) {
    // Raises a very small configured capacity to the minimum, so the value logged and enforced can
    // be larger than the one in the options.
    capacity = std::max(capacity, min_evictor_capacity);
    const std::chrono::nanoseconds pause = interval.value_or(default_eviction_interval);
    co_await rt::sleep_for(std::chrono::milliseconds(100));
    log_debug("Store evictor enforcing max capacity of " + std::to_string(capacity));
    for (;;) {
        std::shared_ptr<StoreMaintenance> m = maintenance.lock();
        if (!m) {
            log_debug("Store evictor exiting");
            co_return;
        }
        // Moving m hands the last reference held here to the pass, leaving none for the sleep
        // below. A failed pass is logged and tried again after the pause, unlike in compactor,
        // where a failure ends the loop.
        std::optional<std::string> failed = co_await evict_pass(std::move(m), capacity, durable);
        if (failed) log_warn("Store evictor failed: " + *failed);
        co_await rt::sleep_for(pause);
    }
}

// Drives compaction in steps, carrying resume_at from one step to the next. The weak pointer is
// locked again before each step, so the loop can also end in the middle of a pass once the owner
// lets go.
rt::Task<void> compactor(std::weak_ptr<StoreMaintenance> maintenance, std::uint64_t max_size,
                         std::optional<std::chrono::nanoseconds> interval, bool durable) {
    const std::chrono::nanoseconds pause = interval.value_or(default_compaction_interval);
    log_debug("Store compactor enforcing max size of " + std::to_string(max_size));
    std::optional<std::uint64_t> resume_at;
    if (auto m = maintenance.lock()) {
        // Fetches the starting position before the first step, so that step can continue from a
        // position the maintenance object reports. The strong reference ends with this block.
        auto job = rt::spawn_blocking([m] { return m->compact_resume_at(); });
        resume_at = co_await std::move(job);
    }
    for (;;) {
        std::shared_ptr<StoreMaintenance> m = maintenance.lock();
        if (!m) break;
        auto step = co_await compact_pass(std::move(m), max_size, resume_at, durable);
        if (!step.ok()) {
            // A failed pass ends background compaction for this store object.
            log_warn("Store compactor failed: " + step.error());
            break;
        }
        resume_at = step.value();
        // More work remains, so the next step follows without a pause. Only a finished pass
        // sleeps, and the one after it starts with an empty resume_at.
        if (resume_at) {
            log_debug("Store compactor completed a step, now at " + std::to_string(*resume_at));
            continue;
        }
        log_debug("Store compactor finished");
        co_await rt::sleep_for(pause);
    }
    log_debug("Store compactor exiting");
}

// Starts each loop only if its limit is present and non-zero; zero therefore means no background
// work, not a limit of zero. The tasks get weak pointers, so the caller must keep the shared one
// for as long as they should run.
void start_maintenance_tasks(const std::shared_ptr<StoreMaintenance>& maintenance,
                             const local::ImmutableStoreOptions& options) {
    auto runtime = rt::runtime();
    std::weak_ptr<StoreMaintenance> weak = maintenance;
    if (options.max_capacity && *options.max_capacity != 0) {
        (void)runtime->spawn(
            rt::ObservedTask<void>(evictor(weak, *options.max_capacity, options.eviction_delay, false)));
    }
    if (options.max_size && *options.max_size != 0) {
        (void)runtime->spawn(
            rt::ObservedTask<void>(compactor(weak, *options.max_size, options.compaction_delay, false)));
    }
}

// Opens the store, then attaches maintenance to it. The loops live only as long as the returned
// maintenance pointer or a copy of it is held.
Result<MaintainedStore, StoreError> create_maintained(const std::optional<std::filesystem::path>& location,
                                                      const local::ImmutableStoreOptions& options, bool load_all) {
    auto opened = local::LocalImmutableStore::open(location, options);
    if (!opened) return Err{StoreError::internal_with_context(opened.error().traced(), "Failed to open store")};
    MaintainedStore result;
    result.store = std::move(opened).value();
    // Loading comes before the tasks start, so the loops do not run against buckets still being
    // loaded here.
    if (load_all) (void)result.store->deserialize_all_buckets();
    result.maintenance = std::make_shared<StoreMaintenance>(result.store);
    // Limits and delays come from the opened store's own options, not from the argument.
    start_maintenance_tasks(result.maintenance, result.store->options());
    return result;
}

}  // namespace drav_storage::maintenance
