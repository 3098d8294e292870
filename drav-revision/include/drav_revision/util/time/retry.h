#pragma once
// The exponential retry pacer of the library's retry loops, and the millisecond clock.

#include <cstdint>

#include "drav_storage/limits/retry.h"

namespace drav_revision::util::time {

// One pacer for every retry loop of the library: `wait()` suspends only the calling task, on
// the runtime's timer, and answers false at once when the attempts are used up. Built with
// the loop's own values, for example {2, 500, 0, 10, 0.1f} for the clone of files.
using Retry = drav_storage::Retry;

// Milliseconds since 1970-01-01T00:00:00 UTC.
std::int64_t timestamp();

}  // namespace drav_revision::util::time
