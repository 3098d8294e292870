/*
 * Reads a whole store file into memory, and replaces one by writing a temporary file beside it and
 * renaming that over the target, so whoever opens the path finds the old content or the new, not a
 * half-written mix.
 */
#include "token_store/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drav_credential::token_store {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

drav_base::Result<std::string, ReadFailure> read_store_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // `true` marks a failure to open, which lets read_fallback tell a missing file from a failed
  // read.
  if (fd < 0) return drav_base::Err(ReadFailure{last_error(), true});
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      ReadFailure failure{last_error(), false};
      ::close(fd);
      return drav_base::Err(failure);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::error_code replace_store_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  // The process id keeps two processes off each other's temporary file, and the shared directory
  // keeps the rename within one file system.
  temp += "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code failed;
  // An earlier temporary file of this process may carry another mode.
  if (::fchmod(fd, 0600) != 0) failed = last_error();
  std::size_t written = 0;
  while (!failed && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = n == 0 ? std::make_error_code(std::errc::io_error) : last_error();
    else written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the new name on unwritten data.
  if (!failed && ::fsync(fd) != 0) failed = last_error();
  if (::close(fd) != 0 && !failed) failed = last_error();
  if (!failed && ::rename(temp.c_str(), path.c_str()) != 0) failed = last_error();
  if (failed) {
    ::unlink(temp.c_str());
    return failed;
  }
  // Flushing the directory makes the rename itself durable. Failures are ignored, as the new file
  // is already in place.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace drav_credential::token_store
