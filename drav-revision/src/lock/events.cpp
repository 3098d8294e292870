#include "drav_revision/lock/events.h"

#include <cstring>

namespace drav_revision::lock {

namespace iface = drav_revision::interface;

namespace {
template <class Record>
iface::Event path_event(std::uint32_t kind, std::string_view path) {
    Record data{};
    data.path = iface::string_from(path);
    return iface::Event::make(kind, data);
}
}  // namespace

iface::Event acquired_event(std::string_view path) {
    return path_event<DravLockFileAcquireEventData>(DRAV_EVENT_LOCK_ACQUIRED, path);
}
iface::Event not_acquired_event(std::string_view path) {
    return path_event<DravLockFileNotAcquiredEventData>(DRAV_EVENT_LOCK_NOT_ACQUIRED, path);
}
iface::Event released_event(std::string_view path) {
    return path_event<DravLockFileReleaseEventData>(DRAV_EVENT_LOCK_RELEASED, path);
}

iface::Event status_count_event(std::uint64_t count) {
    return iface::Event::make(DRAV_EVENT_LOCK_STATUS_COUNT, DravLockFileCountData{count});
}
iface::Event query_count_event(std::uint64_t count) {
    return iface::Event::make(DRAV_EVENT_LOCK_QUERY_COUNT, DravLockFileCountData{count});
}

iface::Event status_event(const LockData& lock) {
    DravLockFileStatusEventData data{};
    data.path = iface::string_from(lock.resource.description);
    data.owner = iface::string_from(lock.owner);
    data.timestamp_ms = lock.locked_at;
    return iface::Event::make(DRAV_EVENT_LOCK_STATUS, data);
}

iface::Event query_event(const LockData& lock) {
    DravLockFileQueryEventData data{};
    std::memcpy(data.branch, lock.resource.branch.bytes.data(), sizeof(data.branch));
    data.path = iface::string_from(lock.resource.description);
    data.owner = iface::string_from(lock.owner);
    data.timestamp_ms = lock.locked_at;
    return iface::Event::make(DRAV_EVENT_LOCK_QUERY, data);
}

iface::Event released_none_event() {
    return iface::Event::make(DRAV_EVENT_LOCK_RELEASED_NONE, DravLockFileReleaseNoneEventData{0});
}

}  // namespace drav_revision::lock
