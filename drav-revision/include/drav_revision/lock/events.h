/*
 * Declares a builder for each outcome a lock operation reports, and describes the event records by
 * pairing field names with member pointers, so that generic code can walk a record without knowing
 * its layout. The descriptions stand outside the lock namespace because a template can be
 * specialized only in a namespace that encloses it.
 */
#pragma once
// The events of the lock operations (kinds 120 to 127).
#include <string_view>

#include "drav.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/lock/resource.h"

namespace drav_revision::lock {

interface::Event acquired_event(std::string_view path);
interface::Event not_acquired_event(std::string_view path);
// Goes out ahead of the per-lock events: for three locks held, a count of 3, then three status
// events.
interface::Event status_count_event(std::uint64_t count);
interface::Event status_event(const LockData& lock);
interface::Event query_count_event(std::uint64_t count);
interface::Event query_event(const LockData& lock);
interface::Event released_event(std::string_view path);
// Takes no path, since one such event stands for a whole release that found nothing.
interface::Event released_none_event();

}  // namespace drav_revision::lock

// Must be visible before anything uses the fields of this record type, or the program is
// ill-formed.
template <>
struct drav_revision::interface::RecordFields<DravLockFileAcquireEventData> {
    static constexpr std::string_view name = "DravLockFileAcquireEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravLockFileAcquireEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravLockFileNotAcquiredEventData> {
    static constexpr std::string_view name = "DravLockFileNotAcquiredEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravLockFileNotAcquiredEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravLockFileCountData> {
    static constexpr std::string_view name = "DravLockFileCountData";
    // Both count builders have this one count record here, so the kind, 122 or 124, tells them
    // apart.
    static constexpr auto fields = std::make_tuple(field("count", &DravLockFileCountData::count));
};

template <>
struct drav_revision::interface::RecordFields<DravLockFileStatusEventData> {
    static constexpr std::string_view name = "DravLockFileStatusEventData";
    // The compiler checks the member pointers but not the quoted names, so renaming a member means
    // changing its text by hand.
    static constexpr auto fields = std::make_tuple(field("path", &DravLockFileStatusEventData::path),
                                                   field("owner", &DravLockFileStatusEventData::owner),
                                                   field("timestamp_ms", &DravLockFileStatusEventData::timestamp_ms));
};

// The branch id is copied bitwise.
template <>
struct drav_revision::interface::RecordFields<DravLockFileQueryEventData> {
    static constexpr std::string_view name = "DravLockFileQueryEventData";
    // The branch id is not listed, so code walking these fields does not meet it.
    static constexpr auto fields = std::make_tuple(field("path", &DravLockFileQueryEventData::path),
                                                   field("owner", &DravLockFileQueryEventData::owner),
                                                   field("timestamp_ms", &DravLockFileQueryEventData::timestamp_ms));
};

template <>
struct drav_revision::interface::RecordFields<DravLockFileReleaseEventData> {
    static constexpr std::string_view name = "DravLockFileReleaseEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravLockFileReleaseEventData::path));
};

template <>
struct drav_revision::interface::RecordFields<DravLockFileReleaseNoneEventData> {
    static constexpr std::string_view name = "DravLockFileReleaseNoneEventData";
    static constexpr auto fields = std::make_tuple(field("zero", &DravLockFileReleaseNoneEventData::zero));
};
