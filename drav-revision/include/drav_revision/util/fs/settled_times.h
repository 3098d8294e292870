#pragma once
// Whether the times of a file can vouch for the bytes read from it. A write leaves on the file
// the time of the file system's clock at that moment, and that clock moves in ticks (of a few
// milliseconds, or whole seconds on some file systems): a second write in the same tick leaves
// the same times, and a record of the first write's time would vouch for the second write's
// bytes. A file's times vouch only when they lie before the moment its read began, as the
// clock of the file system holding it tells that moment: any write from then on leaves a later
// time. The moment is taken once for a call's working copy, from a file made in the repository
// folder for the purpose (nameless where the file system allows it) and gone at once.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace drav_revision::util::fs {

class SettledTimes {
public:
    // The margin by which a file's times must predate the start of its read when the moment
    // cannot be taken, or the file lies on another device than the repository folder: the
    // system's clock then stands in for the file system's, which may lag it by a tick of up
    // to a second.
    static constexpr std::int64_t kSystemClockMarginMillis = 1000;

    // Without a folder, the system clock's margin alone decides.
    explicit SettledTimes(std::filesystem::path repository_folder) : folder_(std::move(repository_folder)) {}

    // To be called before a read whose file's times may then be recorded: takes the moment,
    // unless an earlier read took it (an earlier moment only makes the test stricter).
    void reading();

    // Whether the modification and change times of `file` lie before the moment taken by the
    // `reading` that came before the read; `read_start_ms` is the system's time when the read
    // began, in milliseconds since the epoch.
    bool settled(const struct stat& file, std::int64_t read_start_ms) const;

    // The system's time now, in milliseconds since the epoch.
    static std::int64_t system_now_ms();

private:
    std::filesystem::path folder_;
    std::once_flag taken_;
    // Set once the moment is known (it is not when no file could be made).
    std::atomic<bool> known_{false};
    struct timespec moment_ {};
    dev_t device_ = 0;
};

}  // namespace drav_revision::util::fs
