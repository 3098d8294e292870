/*
 * Gives the wall clock as whole milliseconds since the clock's epoch; adjusting the clock can move
 * it backwards.
 */
#include "drav_revision/util/time/retry.h"

#include <chrono>

namespace drav_revision::util::time {

std::int64_t timestamp() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace drav_revision::util::time
