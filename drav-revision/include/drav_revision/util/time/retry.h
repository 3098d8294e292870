#pragma once
// The exponential retry pacer of the library's retry loops, and the millisecond clock.

#include <cstdint>

namespace drav_revision::util::time {

struct Retry {
    std::uint64_t delay_ms;
    std::uint64_t max_delay_ms;
    std::uint64_t attempt = 0;
    std::uint64_t max_attempts;
    float jitter;

    Retry(std::uint64_t delay, std::uint64_t max_delay, std::uint64_t attempts, float jitter_factor)
        : delay_ms(delay), max_delay_ms(max_delay), max_attempts(attempts), jitter(jitter_factor) {}

    // The wait before the next attempt (base delay plus jitter) and the step to the next base
    // delay; nothing once the attempts are used up.
    bool next_wait(std::uint64_t& wait_ms);
    // Sleeps for the next wait on the calling thread; false when the attempts are used up.
    bool wait();
};

// Milliseconds since 1970-01-01T00:00:00 UTC.
std::int64_t timestamp();

}  // namespace drav_revision::util::time
