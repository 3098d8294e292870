#pragma once
// The local time of the log rotation, read through the C library's zone rules: $TZ as the C
// library reads it (a zone of the system's database, or a rule text), else the system's zone,
// else UTC. $TZ is read again on every call, so a change of TZ is seen at once. The C
// library's zone code is part of every process already: nothing is loaded for it.
#include <cstdint>
#include <optional>

namespace drav_base::log::rotate {

inline constexpr std::int64_t kSecondsADay = 86400;

// The local calendar day of an instant, in days since 1970-01-01.
std::int64_t local_day_of(std::int64_t unix_seconds);

// The instant at which the local clock shows `local_seconds` (seconds since 1970-01-01 00:00
// local time); the earlier one when it shows it twice; none when the clock skips it.
std::optional<std::int64_t> resolve_local(std::int64_t local_seconds);

}  // namespace drav_base::log::rotate
