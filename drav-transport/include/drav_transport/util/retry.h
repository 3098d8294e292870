#pragma once
// Back-off between attempts: each wait sleeps the current delay plus a random addition (the
// jitter fraction of the delay, at most 100 ms) and then doubles the delay up to its maximum;
// once the allowed number of waits was made, a wait refuses without sleeping.
#include <cstdint>

#include "drav_base/runtime/task.h"

namespace drav_transport::util {

struct Retry {
  std::uint64_t delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 10;
  double jitter = 0.1;

  // The values of a connection's reconnect: 1 s doubling to 30 s, 10 waits.
  static Retry reconnect() { return Retry{}; }

  // True after sleeping; false (at once) when no wait is left.
  drav_base::runtime::Task<bool> wait();
  // The random addition for a delay: at most jitter x delay and 100 ms.
  std::uint64_t jitter_ms() const;
};

}  // namespace drav_transport::util
