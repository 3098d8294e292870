#pragma once
// A working tree deeper than the longest path one system call takes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace drav_test_support {

// Removes everything in the open folder, the folders in it with what they hold.
inline void remove_files_in(int folder) {
  DIR *listing = ::fdopendir(::dup(folder));
  if (!listing) return;
  while (const dirent *entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type == DT_DIR) {
      const int inner = ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (inner >= 0) {
        remove_files_in(inner);
        ::close(inner);
      }
      (void)::unlinkat(folder, entry->d_name, AT_REMOVEDIR);
    } else {
      (void)::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// Copies what the open folder `from` holds into the open folder `to` (files with their bytes and
// mode, folders, symbolic links as links), a folder at a time relative to each one's descriptor,
// so that paths longer than one system call takes are copied too. Returns false, with `error`
// naming the entry, at the first one it cannot copy.
inline bool copy_files_in(int from, int to, std::string &error, const std::string &where = "") {
  DIR *listing = ::fdopendir(::dup(from));
  if (!listing) {
    error = where + ": " + std::strerror(errno);
    return false;
  }
  bool copied = true;
  while (const dirent *entry = ::readdir(listing)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string at = where.empty() ? name : where + "/" + name;
    struct stat info{};
    if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = at + ": " + std::strerror(errno);
      copied = false;
    } else if (S_ISDIR(info.st_mode)) {
      const int inner = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int made = ::mkdirat(to, name, info.st_mode & 07777) == 0 || errno == EEXIST
                           ? ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
      if (inner < 0 || made < 0) {
        error = at + ": " + std::strerror(errno);
        copied = false;
      } else {
        copied = copy_files_in(inner, made, error, at);
      }
      if (inner >= 0) ::close(inner);
      if (made >= 0) ::close(made);
    } else if (S_ISLNK(info.st_mode)) {
      std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
      const ssize_t length = ::readlinkat(from, name, target.data(), target.size());
      if (length < 0 || ::symlinkat(target.substr(0, static_cast<std::size_t>(length)).c_str(), to, name) != 0) {
        error = at + ": " + std::strerror(errno);
        copied = false;
      }
    } else if (S_ISREG(info.st_mode)) {
      const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const int out = in < 0 ? -1 : ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
      char buffer[65536];
      ssize_t n = 0;
      while (out >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0)
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) n = -1;
      if (in < 0 || out < 0 || n < 0) {
        error = at + ": " + std::strerror(errno);
        copied = false;
      }
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
    if (!copied) break;
  }
  ::closedir(listing);
  return copied;
}

// Nested folders of 254-byte names below `root`, deep enough that a file in the last one has
// an absolute path of more than `total` bytes, which no single system call takes whole. Each
// step goes down from the root a folder at a time, relative to each folder's descriptor, since
// no whole path reaches the deepest (and a switch may have removed and made them again).
class FoldersPastThePathLimit {
 public:
  FoldersPastThePathLimit(const std::filesystem::path &root, std::size_t total)
      : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    for (char letter = 'a'; root.native().size() + relative_.size() < total; ++letter) {
      names_.emplace_back(254, letter);
      relative_ += names_.back() + "/";
    }
    int at = ::dup(root_);
    for (const std::string &name : names_) {
      EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << std::strerror(errno);
      const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    ::close(at);
  }
  ~FoldersPastThePathLimit() {
    for (std::size_t depth = names_.size(); depth > 0; --depth) {
      const int parent = down(depth - 1);
      if (parent < 0) continue;
      const int folder = ::openat(parent, names_[depth - 1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        remove_files_in(folder);
        ::close(folder);
      }
      (void)::unlinkat(parent, names_[depth - 1].c_str(), AT_REMOVEDIR);
      ::close(parent);
    }
    ::close(root_);
  }
  FoldersPastThePathLimit(const FoldersPastThePathLimit &) = delete;
  FoldersPastThePathLimit &operator=(const FoldersPastThePathLimit &) = delete;

  // The relative path of the deepest folder, with a slash at its end.
  const std::string &relative() const { return relative_; }
  void write(const char *name, const std::string &bytes) {
    const int folder = down(names_.size());
    ASSERT_GE(folder, 0) << std::strerror(errno);
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(folder);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void make_folder(const char *name) {
    const int folder = down(names_.size());
    ASSERT_GE(folder, 0) << std::strerror(errno);
    EXPECT_EQ(::mkdirat(folder, name, 0755), 0) << std::strerror(errno);
    ::close(folder);
  }
  void remove(const char *name) {
    const int folder = down(names_.size());
    ASSERT_GE(folder, 0) << std::strerror(errno);
    EXPECT_EQ(::unlinkat(folder, name, 0), 0) << std::strerror(errno);
    ::close(folder);
  }
  // The bytes of the file `name` in the deepest folder; "(absent)" when there is none.
  std::string read(const char *name) const {
    const int folder = down(names_.size());
    const int fd = folder < 0 ? -1 : ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (folder >= 0) ::close(folder);
    if (fd < 0) return "(absent)";
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
  }

 private:
  // The folder `depth` levels below the root, opened; -1 when it is not there.
  int down(std::size_t depth) const {
    int at = ::dup(root_);
    for (std::size_t i = 0; i < depth && at >= 0; ++i) {
      const int next = ::openat(at, names_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    return at;
  }

  int root_;
  std::vector<std::string> names_;
  std::string relative_;
};

}  // namespace drav_test_support
