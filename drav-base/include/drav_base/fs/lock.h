#pragma once
// File-system locks: an exclusive advisory lock (flock) on a separate lock file, which
// serialises access to a file or directory between processes, and between independent users
// in one process (each acquisition opens its own descriptor). Acquiring may wait without
// limit, so tasks take locks through lock_file / lock_directory, which wait on the blocking
// pool and never on a runtime worker.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "drav_base/runtime/task.h"

namespace drav_base::fs::lock {

// An input/output failure while locking. code() is the operating-system error, or io_error
// for failures of the lock's own rules.
class LockError : public std::runtime_error {
 public:
  LockError(std::error_code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::error_code code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

class FSLock {
 public:
  // Lock for the file at `path` (which need not exist): "<name>.lock" in the canonical form
  // of its parent directory.
  static FSLock acquire_file_lock(const std::filesystem::path& path);
  // Lock for the existing directory at `path`: the file "lock" inside its canonical form.
  static FSLock acquire_directory_lock(const std::filesystem::path& path);
  // Lock on exactly this lock file, created empty (mode 0666 before the umask) if missing.
  static FSLock acquire_exact_path(const std::filesystem::path& lock_path);

  FSLock(FSLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FSLock& operator=(FSLock&& o) noexcept;
  FSLock(const FSLock&) = delete;
  FSLock& operator=(const FSLock&) = delete;
  // Unlocks, then closes. The lock file stays.
  ~FSLock();

 private:
  explicit FSLock(int fd) noexcept : fd_(fd) {}
  // Locks the open lock file `fd`, which it then owns (closed when the lock fails).
  static FSLock lock_descriptor(int fd);
  void release() noexcept;
  int fd_;
};

// Task forms: the acquisition runs on the blocking pool with the caller's context installed.
runtime::Task<FSLock> lock_file(std::filesystem::path path);
// Creates the directory (and missing parents, mode 0777 before the umask) when it does not
// exist, then locks it.
runtime::Task<FSLock> lock_directory(std::filesystem::path path);

}  // namespace drav_base::fs::lock
