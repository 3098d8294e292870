#pragma once
// Paths longer than the kernel takes in one call. A path of PATH_MAX bytes or more (the
// terminating zero counted) is refused whole with ENAMETOOLONG even where every component is
// a fine name and the file it names exists; a working tree deep enough holds such paths, and
// the temporary name beside a file near the limit passes it. Such a path is reached a stretch
// at a time: the folder named by a leading stretch short enough is opened, then the next one
// relative to it, until what is left fits; the call is then made relative to the last folder.
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace drav_storage::local {

class PathAt {
public:
    // A path short enough is used as it is, relative to the current directory.
    explicit PathAt(const char* path);
    ~PathAt();
    PathAt(const PathAt&) = delete;
    PathAt& operator=(const PathAt&) = delete;

    // The folder the call is made relative to: AT_FDCWD, or a descriptor held by this object.
    int folder() const { return folder_; }
    // What is left of the path, relative to `folder()`.
    const char* name() const { return name_; }
    // 0, or the errno of opening a folder on the way, which the call would have met as well.
    int error() const { return error_; }

private:
    int folder_;
    const char* name_;
    int error_ = 0;
};

// The status of the entry at `path`, of any length, as lstat (`follow` false) or stat gives
// it: 0, or -1 with errno set.
int path_status(const char* path, struct stat* out, bool follow);

// `open` of a path of any length: the descriptor, or -1 with errno set.
int path_open(const char* path, int flags, mode_t mode = 0);

// Whether the kernel takes `path` in one call.
bool fits_one_call(std::string_view path);

}  // namespace drav_storage::local
