/*
 * Opens files and reads their status even when the path text is too long for one system call.
 * PathAt walks the leading folders in its constructor and leaves a folder descriptor and a short
 * remaining name for the final call. That name points into the caller's text, so both the text and
 * the PathAt must outlive the call.
 */
#include "drav_storage/local/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drav_storage::local {

namespace {

// The longest path text one call takes.
constexpr std::size_t kLongestPath = PATH_MAX - 1;

}  // namespace

bool fits_one_call(std::string_view path) { return path.size() <= kLongestPath; }

int path_status(const char* path, struct stat* out, bool follow) {
    const PathAt at(path);
    if (at.error()) {
        errno = at.error();
        return -1;
    }
    const int done = ::fstatat(at.folder(), at.name(), out, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    return done == 0 ? 0 : (errno = error, -1);
}

PathAt::PathAt(const char* path) : folder_(AT_FDCWD), name_(path) {
    std::size_t left = std::strlen(name_);
    while (left > kLongestPath) {
        // The leading part up to the last slash that leaves it short enough names a folder.
        std::size_t slash = kLongestPath;
        while (slash > 0 && name_[slash] != '/') --slash;
        if (slash == 0 && name_[0] != '/') {
            error_ = ENAMETOOLONG;  // one component longer than any path: no file system has it
            return;
        }
        // With a limit of 4095, a 5000-byte path whose last usable slash is at 4090 opens the
        // first 4090 bytes as a folder and leaves a name of 909.
        const std::string part = slash == 0 ? std::string("/") : std::string(name_, slash);
        int next;
        do {
            next = ::openat(folder_, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } while (next < 0 && errno == EINTR);
        if (next < 0) {
            error_ = errno;
            return;
        }
        // The previous folder is closed only now, since the openat above resolved against it;
        // AT_FDCWD is no descriptor to close.
        if (folder_ != AT_FDCWD) ::close(folder_);
        folder_ = next;
        while (name_[slash] == '/') ++slash;
        name_ += slash;
        left -= slash;
    }
}

int path_open(const char* path, int flags, mode_t mode) {
    const PathAt at(path);
    if (at.error()) {
        errno = at.error();
        return -1;
    }
    const int fd = ::openat(at.folder(), at.name(), flags, mode);
    const int error = errno;
    return fd >= 0 ? fd : (errno = error, -1);
}

PathAt::~PathAt() {
    if (folder_ != AT_FDCWD) ::close(folder_);
}

}  // namespace drav_storage::local
