#include "local_time.h"

#include <time.h>

#include <algorithm>
#include <array>

namespace drav_base::log::rotate {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local clock's offset from UTC at an instant, in seconds (0 where the C library has no
// answer: the instant lies beyond what it can represent).
std::int64_t offset_at(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace

std::int64_t local_day_of(std::int64_t unix_seconds) {
  ::tzset();
  return floor_div(unix_seconds + offset_at(unix_seconds), kSecondsADay);
}

std::optional<std::int64_t> resolve_local(std::int64_t local_seconds) {
  ::tzset();
  // Every offset that may hold at the instants the local time can stand for: no zone's offset
  // passes a day, and the offsets a day either side bound a change of the clock in between.
  const std::array<std::int64_t, 3> offsets{offset_at(local_seconds - kSecondsADay), offset_at(local_seconds),
                                            offset_at(local_seconds + kSecondsADay)};
  std::optional<std::int64_t> earliest;
  for (const std::int64_t offset : offsets) {
    const std::int64_t instant = local_seconds - offset;
    if (offset_at(instant) != offset) continue;
    earliest = earliest ? std::min(*earliest, instant) : instant;
  }
  return earliest;
}

}  // namespace drav_base::log::rotate
