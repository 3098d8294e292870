#include "drav_storage/local/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace drav_storage::local {

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DirectoryLock::~DirectoryLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

Result<DirectoryLock, std::error_code> DirectoryLock::acquire(const std::filesystem::path& directory) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(directory, ec);
    if (ec) return Err{ec};
    auto path = canonical / "lock";
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 && attempt == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return Err{std::error_code(errno, std::system_category())};
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        std::error_code error(errno, std::system_category());
        ::close(fd);
        return Err{error};
    }
    DirectoryLock lock;
    lock.fd_ = fd;
    return lock;
}

}  // namespace drav_storage::local
