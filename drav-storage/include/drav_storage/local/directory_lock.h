#pragma once
// An exclusive advisory lock on the file "lock" inside a directory, held for the lifetime of
// the object; a second holder, in this process or another, waits for it.

#include <filesystem>
#include <system_error>

#include "drav_storage/result.h"

namespace drav_storage::local {

class DirectoryLock {
public:
    DirectoryLock() = default;
    DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    ~DirectoryLock();

    static Result<DirectoryLock, std::error_code> acquire(const std::filesystem::path& directory);

private:
    int fd_ = -1;
};

}  // namespace drav_storage::local
