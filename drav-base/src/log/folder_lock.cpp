/*
 * Takes an flock on the lock file of a folder and keeps it for the life of a FolderLock. acquire
 * blocks while another holder has the lock.
 */
#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace drav_base::log::rotate {

Result<FolderLock, std::error_code> FolderLock::acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto lock_path = std::filesystem::canonical(folder, ec) / "lock";
  if (ec) return Err(ec);
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read access is enough for flock, so an existing lock file need not be writable; creating it
    // is tried only when this open fails.
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Err(std::error_code(error, std::generic_category()));
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace drav_base::log::rotate
