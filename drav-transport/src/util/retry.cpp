/*
 * Paces repeated attempts with a doubling, capped delay plus random jitter.
 */
#include "drav_transport/util/retry.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "drav_base/runtime/backoff.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/types/thread_random.h"

namespace drav_transport::util {

// With delay_ms 400 and jitter 0.1 the result is 0 to 40; the upper bound never exceeds 100.
std::uint64_t Retry::jitter_ms() const {
  auto cap = static_cast<std::uint64_t>(static_cast<double>(delay_ms) * jitter);
  cap = std::min<std::uint64_t>(cap, 100);
  if (cap == 0) return 0;
  return std::uniform_int_distribution<std::uint64_t>(0, cap)(drav_base::thread_random_engine());
}

drav_base::runtime::Task<bool> Retry::wait() {
  // Once the attempts are spent this returns false without sleeping.
  if (attempt >= max_attempts) co_return false;
  ++attempt;
  // Uses the delay before doubling; jitter is not carried into later delays.
  std::uint64_t sleep = delay_ms + jitter_ms();
  delay_ms = std::min(delay_ms * 2, max_delay_ms);
  {
    // Only time ends this sleep: a shutdown does not wait for the call in it.
    drav_base::runtime::BackoffWait asleep;
    co_await drav_base::runtime::sleep_for(std::chrono::milliseconds(sleep));
  }
  co_return true;
}

}  // namespace drav_transport::util
