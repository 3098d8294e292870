/*
 * Looks at working tree entries through the storage layer's long-path calls and turns what the
 * system says into std::filesystem types. The status lookup keeps "not there" apart from "cannot
 * be told", and the recursive listing depends on that: an entry that vanished is skipped, while
 * one that cannot be told fails the whole listing.
 */
#include "working_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drav_storage/local/long_path.h"

namespace drav_revision::merge {

namespace {

std::filesystem::file_type type_of(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return file_type::regular;
  if (S_ISDIR(mode)) return file_type::directory;
  if (S_ISLNK(mode)) return file_type::symlink;
  if (S_ISBLK(mode)) return file_type::block;
  if (S_ISCHR(mode)) return file_type::character;
  if (S_ISFIFO(mode)) return file_type::fifo;
  if (S_ISSOCK(mode)) return file_type::socket;
  return file_type::unknown;
}

// Fills `out` depth first: a folder "a" holding "b" gives "a", then "a/b". On false, `out` may
// hold part of the tree, which entries_below drops.
bool list_below(const std::filesystem::path& folder, const std::string& prefix,
                std::vector<std::pair<std::string, std::filesystem::file_status>>& out) {
  const int fd = drav_storage::local::path_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on failure
  // must it be closed here.
  if (!listing) {
    ::close(fd);
    return false;
  }
  // The names are gathered and the stream closed before going deeper, so the depth of the tree
  // does not add up open descriptors.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, zeroed beforehand, tells
  // them apart. It is read before closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const bool listed = errno == 0;
  ::closedir(listing);
  if (!listed) return false;
  for (const std::string& name : names) {
    const std::filesystem::file_status kind = entry_status(folder / name);
    if (kind.type() == std::filesystem::file_type::not_found) continue;  // gone since the listing
    if (kind.type() == std::filesystem::file_type::none) return false;
    out.emplace_back(prefix + name, kind);
    // The status does not follow links, so a link to a folder is listed but not entered, and a
    // link back up the tree cannot cause endless recursion.
    if (std::filesystem::is_directory(kind) && !list_below(folder / name, prefix + name + "/", out)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::file_status entry_status(const std::filesystem::path& at, bool follow, std::uintmax_t* size) {
  struct stat metadata {};
  if (drav_storage::local::path_status(at.c_str(), &metadata, follow) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there either. Any
    // other error, such as EACCES, proves no absence and gives none.
    const bool absent = errno == ENOENT || errno == ENOTDIR;
    return std::filesystem::file_status(absent ? std::filesystem::file_type::not_found : std::filesystem::file_type::none);
  }
  if (size) *size = static_cast<std::uintmax_t>(metadata.st_size);
  return std::filesystem::file_status(type_of(metadata.st_mode),
                                      static_cast<std::filesystem::perms>(metadata.st_mode & 07777));
}

// Compares device and inode together, since inode numbers repeat between file systems. Two hard
// links to one file count as the same entry.
bool same_entry(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  return drav_storage::local::path_status(a.c_str(), &first, true) == 0 &&
         drav_storage::local::path_status(b.c_str(), &second, true) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::optional<std::string> working_bytes(const std::filesystem::path& at) {
  const int fd = drav_storage::local::path_open(at.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  // A read interrupted by a signal is tried again; any other error ends the loop with `n` below
  // zero.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An error partway gives none rather than the bytes read so far. An empty file gives an empty
  // string, not none.
  if (n < 0) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::pair<std::string, std::filesystem::file_status>>> entries_below(
    const std::filesystem::path& at) {
  std::vector<std::pair<std::string, std::filesystem::file_status>> out;
  if (!list_below(at, "", out)) return std::nullopt;
  return out;
}

}  // namespace drav_revision::merge
