#include "drav_base/fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/runtime.h"

namespace drav_base::fs::lock {

namespace {

// The operating system's own wording for an error, as the library prints it everywhere:
// "No such file or directory (os error 2)".
LockError os_error(int err) {
  return LockError(std::error_code(err, std::system_category()),
                   std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails on an empty path with ENOENT, which is the answer for a bare file name.
  if (!::realpath(path.c_str(), resolved)) throw os_error(errno);
  return resolved;
}

struct SplitPath {
  std::string parent;
  std::string file_name;  // empty when the path names no file
};

// Splits like a component walk: "." inside the path and repeated or trailing separators do
// not count; a final "..", a root or an empty path has no file name.
SplitPath split(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // "." counts only as the first component of a relative path.
    if (part != "." || (first && !absolute)) parts.push_back(part);
    first = false;
  }
  SplitPath out;
  if (parts.empty() || parts.back() == "." || parts.back() == "..") {
    return out;
  }
  out.file_name = parts.back();
  parts.pop_back();
  if (absolute) out.parent.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.parent += '/';
    out.parent += parts[k];
  }
  return out;
}

int open_lock_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

FSLock FSLock::acquire_exact_path(const std::filesystem::path& lock_path) {
  const char* path = lock_path.c_str();
  int fd = open_lock_file(path);
  if (fd < 0) {
    // A racing creator or remover may have been in the way: one more try after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = open_lock_file(path);
    if (fd < 0) throw os_error(errno);
  }
  return lock_descriptor(fd);
}

FSLock FSLock::lock_descriptor(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err);
  }
  return FSLock(fd);
}

FSLock FSLock::acquire_file_lock(const std::filesystem::path& path) {
  SplitPath parts = split(path.string());
  if (parts.file_name.empty()) {
    throw LockError(std::make_error_code(std::errc::io_error), "Acquiring file lock on path with no file");
  }
  std::string parent = canonical(parts.parent);
  std::string lock_path = parent;
  if (lock_path.back() != '/') lock_path += '/';
  lock_path += parts.file_name;
  lock_path += ".lock";
  try {
    return acquire_exact_path(lock_path);
  } catch (const LockError&) {
    throw LockError(std::make_error_code(std::errc::io_error),
                    "Failed to acquire lock file \"" + drav_base::error::debug_quote(lock_path) + "\"");
  }
}

// The lock file is opened through the path as given: the kernel resolves its links and ".."
// components as realpath would (".." after a link leads out of the link's target), so the
// file is the one inside the folder's canonical form. Resolving the path first cost a readlink
// per component on every opening of a repository and of each of its stores.
FSLock FSLock::acquire_directory_lock(const std::filesystem::path& path) {
  const std::string& folder = path.native();
  // No folder at all: the not-found answer, rather than a lock file at the root.
  if (folder.empty()) throw os_error(ENOENT);
  std::string lock_path = folder;
  if (lock_path.back() != '/') lock_path += '/';
  lock_path += "lock";
  int fd = open_lock_file(lock_path.c_str());
  if (fd < 0) {
    // A folder that cannot be reached fails at once with its own error; a lock file in the way
    // of a racing creator or remover gets the pause and the second try.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) throw os_error(errno);
    return acquire_exact_path(lock_path);
  }
  return lock_descriptor(fd);
}

FSLock& FSLock::operator=(FSLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FSLock::~FSLock() { release(); }

void FSLock::release() noexcept {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

// The blocking job is made before the co_await, outside the awaited expression: lambdas
// inside a co_await operand trip over compiler bugs with coroutine parameter copies.
runtime::Task<FSLock> lock_file(std::filesystem::path path) {
  auto job = runtime::spawn_blocking([target = path] { return FSLock::acquire_file_lock(target); });
  co_return co_await std::move(job);
}

runtime::Task<FSLock> lock_directory(std::filesystem::path path) {
  auto job = runtime::spawn_blocking([target = path] {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      std::error_code ignored;  // a failure shows up as the lock's own error below
      std::filesystem::create_directories(target, ignored);
    }
    return FSLock::acquire_directory_lock(target);
  });
  co_return co_await std::move(job);
}

}  // namespace drav_base::fs::lock
