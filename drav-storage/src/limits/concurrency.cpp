#include "drav_storage/limits/concurrency.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "drav_base/log/log.h"

namespace drav_storage::concurrency {

namespace {

constexpr const char* kTarget = "drav_storage::concurrency";

std::atomic<std::uint64_t> FILE_COUNT_LIMIT_CONFIG{0};
std::atomic<std::uint64_t> COMPRESS_LIMIT_CONFIG{0};

}  // namespace

void configure(std::uint64_t limit) { FILE_COUNT_LIMIT_CONFIG.store(limit); }

void configure_compress_limiter(std::uint64_t limit) { COMPRESS_LIMIT_CONFIG.store(limit); }

Semaphore& file_count_limiter() {
    // Never destroyed: permits may be released by tasks that outlive static destruction.
    static Semaphore* limiter = [] {
        std::uint64_t limit = FILE_COUNT_LIMIT_CONFIG.load();
        if (limit == 0) limit = DEFAULT_FILE_COUNT_LIMIT;
        DRAV_LOG_DEBUG(kTarget, "File parallel count limit set to " + std::to_string(limit));
        return new Semaphore(static_cast<std::size_t>(limit));
    }();
    return *limiter;
}

std::shared_ptr<Semaphore> fragment_limiter_owned() {
    static auto* limiter = new std::shared_ptr<Semaphore>(std::make_shared<Semaphore>(FRAGMENT_LIMITER_PERMITS));
    return *limiter;
}

Semaphore& fragment_limiter() { return *fragment_limiter_owned(); }

std::shared_ptr<Semaphore> compress_limiter() {
    static auto* limiter = [] {
        std::uint64_t limit = COMPRESS_LIMIT_CONFIG.load();
        if (limit == 0) return new std::shared_ptr<Semaphore>();
        DRAV_LOG_DEBUG(kTarget, "Compress task limit set to " + std::to_string(limit));
        return new std::shared_ptr<Semaphore>(std::make_shared<Semaphore>(static_cast<std::size_t>(limit)));
    }();
    return *limiter;
}

std::uint32_t fragment_permit_count(std::uint64_t bytes) {
    std::uint64_t permits = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    permits = std::min<std::uint64_t>(permits, 262144);
    permits = std::max<std::uint64_t>(permits, 4);
    return static_cast<std::uint32_t>(permits);
}

drav_base::runtime::Task<Result<Permit, SemaphoreError>> file_count_limit_acquire() {
    std::optional<Permit> permit = co_await file_count_limiter().acquire(1);
    if (!permit)
        co_return Err(SemaphoreError::internal_with_context(drav_error_set::StringError{"semaphore closed"},
                                                            "Failed to acquire file limit permit"));
    co_return std::move(*permit);
}

drav_base::runtime::Task<std::optional<Permit>> acquire_fragment_memory_permit(std::uint64_t bytes) {
    co_return co_await fragment_limiter().acquire(fragment_permit_count(bytes));
}

}  // namespace drav_storage::concurrency
