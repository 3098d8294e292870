#pragma once
// Write permission for one repository within the process: calls that write a repository take
// its token first, so that writers of one path run one after the other (in arrival order),
// while readers take no token and run beside them.
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"

#include <time.h>

#include <filesystem>
#include <memory>
#include <string>

namespace drav_revision::repository {

class RepositoryWriteToken {
 public:
  // Waits, without blocking a thread, until no other holder of the path's token is left.
  static drav_base::runtime::Task<RepositoryWriteToken> acquire(std::filesystem::path path);

  RepositoryWriteToken(RepositoryWriteToken &&other) noexcept;
  RepositoryWriteToken &operator=(RepositoryWriteToken &&other) noexcept;
  RepositoryWriteToken(const RepositoryWriteToken &) = delete;
  RepositoryWriteToken &operator=(const RepositoryWriteToken &) = delete;
  // Releases the path's token: the next waiter, if any, gets it.
  ~RepositoryWriteToken();

  const std::string &path() const { return key_; }
  // When the token was granted, read from the clock file times are stamped with: a file of
  // the working tree changed before then was changed by a call that no longer runs.
  const struct timespec &granted() const { return granted_; }

  struct Lock;

 private:
  RepositoryWriteToken(std::string key, std::shared_ptr<Lock> lock, drav_base::runtime::Semaphore::Permit permit);
  void release() noexcept;

  std::string key_;
  std::shared_ptr<Lock> lock_;
  drav_base::runtime::Semaphore::Permit permit_;
  struct timespec granted_ {};
};

}  // namespace drav_revision::repository
