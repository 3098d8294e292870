#pragma once
// The process-wide limiters of the storage code: open files, bytes of fragment data held in
// memory, and running compressions. Each is created on first use from the setting present
// then, and lives until the process ends.
#include <cstdint>
#include <memory>
#include <optional>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_storage/errors/storage_error.h"
#include "drav_storage/result.h"

namespace drav_storage::concurrency {

using Semaphore = drav_base::runtime::Semaphore;
using Permit = Semaphore::Permit;

inline constexpr std::uint64_t DEFAULT_FILE_COUNT_LIMIT = 10000;
inline constexpr std::size_t FRAGMENT_LIMITER_PERMITS = 1048576;  // 1 KiB each: 1 GiB in all

// The open-file limit (0: the default of 10000).
void configure(std::uint64_t limit);
// The compression task limit (0: no limiter).
void configure_compress_limiter(std::uint64_t limit);

Semaphore& file_count_limiter();
Semaphore& fragment_limiter();
std::shared_ptr<Semaphore> fragment_limiter_owned();
std::shared_ptr<Semaphore> compress_limiter();  // null when no limit is configured

// Permits of the fragment limiter that stand for `bytes`: whole KiB, at least 4, at most 262144.
std::uint32_t fragment_permit_count(std::uint64_t bytes);

drav_base::runtime::Task<Result<Permit, SemaphoreError>> file_count_limit_acquire();
// All permits at once (never a partial grant); none when the limiter is closed.
drav_base::runtime::Task<std::optional<Permit>> acquire_fragment_memory_permit(std::uint64_t bytes);

}  // namespace drav_storage::concurrency
