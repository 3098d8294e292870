#include "drav_revision/util/time/retry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace drav_revision::util::time {

bool Retry::next_wait(std::uint64_t& wait_ms) {
    if (attempt >= max_attempts) return false;
    thread_local std::mt19937 generator(std::random_device{}());
    float u = std::uniform_real_distribution<float>(0.0f, 1.0f)(generator);
    if (u >= 1.0f) u = 0.0f;
    float product = u * jitter * static_cast<float>(delay_ms);
    std::uint64_t extra = 0;
    if (std::isfinite(product) && product > 0.0f) {
        extra = product >= 1.8e19f ? UINT64_MAX : static_cast<std::uint64_t>(product);
    }
    extra = std::min<std::uint64_t>(extra, 100);
    wait_ms = delay_ms + extra;
    delay_ms = std::min(max_delay_ms, delay_ms > UINT64_MAX / 2 ? UINT64_MAX : delay_ms * 2);
    ++attempt;
    return true;
}

bool Retry::wait() {
    std::uint64_t ms = 0;
    if (!next_wait(ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

std::int64_t timestamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace drav_revision::util::time
