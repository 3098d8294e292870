#include "drav_revision/util/fs/settled_times.h"
#include "drav_storage/local/long_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>

namespace drav_revision::util::fs {

namespace {

bool clock_before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::int64_t clock_millis(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

// The status of a file made in `folder` at this moment, which is gone again on return.
std::optional<struct stat> fresh_file_status(const std::filesystem::path& folder) {
    int fd = drav_storage::local::path_open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::optional<std::filesystem::path> named;
    if (fd < 0) {
        // A file system without nameless files: a name no other file has, removed at once.
        std::random_device random;
        named = folder / ("clock-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + ".~dravtemp");
        fd = ::open(named->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
    }
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (named) ::unlink(named->c_str());
    if (!read) return std::nullopt;
    return st;
}

}  // namespace

// The moment is never taken again: a later one would not hold for reads that began before it.
void SettledTimes::reading() {
    std::call_once(taken_, [this] {
        if (folder_.empty()) return;
        const std::optional<struct stat> fresh = fresh_file_status(folder_);
        if (!fresh) return;
        // A new file's times are the clock's at its making; the earlier of the two is kept,
        // should a file system set them apart.
        moment_ = clock_before(fresh->st_ctim, fresh->st_mtim) ? fresh->st_ctim : fresh->st_mtim;
        device_ = fresh->st_dev;
        known_.store(true, std::memory_order_release);
    });
}

bool SettledTimes::settled(const struct stat& file, std::int64_t read_start_ms) const {
    // Compared in whole milliseconds, the unit a file's time is recorded in: a write from the
    // moment on may fall in the millisecond of a time just before it, on a file system whose
    // clock is finer than that.
    if (known_.load(std::memory_order_acquire) && file.st_dev == device_)
        return clock_millis(file.st_mtim) < clock_millis(moment_) &&
               clock_millis(file.st_ctim) < clock_millis(moment_);
    return clock_millis(file.st_mtim) + kSystemClockMarginMillis < read_start_ms &&
           clock_millis(file.st_ctim) + kSystemClockMarginMillis < read_start_ms;
}

std::int64_t SettledTimes::system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace drav_revision::util::fs
