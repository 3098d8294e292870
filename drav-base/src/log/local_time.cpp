#include "local_time.h"

#include <cstdlib>
#include <string>

namespace drav_base::log::rotate {

const date::time_zone* local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      // Not a zone name (for example a POSIX rule string): use the system's zone.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace drav_base::log::rotate
