#pragma once
// The local time zone of the log rotation.
#include <date/tz.h>

namespace drav_base::log::rotate {

// $TZ when it names a zone of the database (read on every call, so a change of TZ is
// seen at once), else the system's zone; null when there is no zone database, in which
// case callers count in UTC.
const date::time_zone* local_zone();

}  // namespace drav_base::log::rotate
