#include "drav_storage/limits/retry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "drav_base/runtime/runtime.h"
#include "drav_base/types/thread_random.h"

namespace drav_storage {

namespace {

// 24 random bits scaled into [0, 1).
float next_unit_random() {
    std::uint32_t bits = static_cast<std::uint32_t>(drav_base::thread_random_engine()() >> 40);
    return static_cast<float>(bits) * (1.0f / 16777216.0f);
}

}  // namespace

std::uint64_t Retry::next_sleep_ms(float r) const {
    float scaled = r * jitter * static_cast<float>(delay_ms);
    std::uint64_t extra = 0;
    if (std::isfinite(scaled) && scaled > 0) {
        extra = scaled >= 18446744073709551615.0f ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
    } else if (std::isinf(scaled) && scaled > 0) {
        extra = UINT64_MAX;
    }
    // However long the delay, the jitter never exceeds 100 ms.
    extra = std::min<std::uint64_t>(extra, 100);
    return delay_ms + extra;
}

drav_base::runtime::Task<bool> Retry::wait() {
    if (attempt >= max_attempts) co_return false;
    std::uint64_t sleep_ms = next_sleep_ms(next_unit_random());
    co_await drav_base::runtime::sleep_for(std::chrono::milliseconds(sleep_ms));
    delay_ms = delay_ms > max_delay_ms / 2 ? max_delay_ms : std::min(max_delay_ms, delay_ms * 2);
    attempt += 1;
    co_return true;
}

}  // namespace drav_storage
