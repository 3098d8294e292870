#pragma once
// The back-off of storage calls answered with "slow down".
#include <cstdint>

#include "drav_base/runtime/task.h"

namespace drav_storage {

inline constexpr std::uint64_t STORE_RETRY_ATTEMPTS = 60;

struct Retry {
    std::uint64_t delay_ms = 50;
    std::uint64_t max_delay_ms = 10000;
    std::uint64_t attempt = 0;
    std::uint64_t max_attempts = STORE_RETRY_ATTEMPTS;
    float jitter = 0.1f;

    // Waits the next delay (plus at most 100 ms of jitter) on the runtime's timer, suspending
    // only the calling task, and tells whether the caller may try again; false at once,
    // without waiting, when the attempts are used up.
    drav_base::runtime::Task<bool> wait();
    // The delay the next wait would sleep for a random draw `r` in [0, 1).
    std::uint64_t next_sleep_ms(float r) const;
};

// The storage default: 50 ms doubling to 10 s, 60 waits, jitter 0.1.
inline Retry store_retry() { return Retry{}; }

}  // namespace drav_storage
