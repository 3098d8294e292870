#pragma once
// Exclusive lock on a log folder, held across a rotation so that processes sharing the
// folder do not rename or prune under each other: BSD flock on the file "lock" inside
// the folder, the same lock file the library's directory locks use.
#include <filesystem>
#include <system_error>

#include "drav_base/error/result.h"

namespace drav_base::log::rotate {

class FolderLock {
 public:
  static Result<FolderLock, std::error_code> acquire(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace drav_base::log::rotate
