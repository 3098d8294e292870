#pragma once
// A folder the user froze: one whose entries can be neither added nor removed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace drav_test_support {

// A folder that takes no writes while it is held: made immutable for a process that may write
// anywhere, read-only for one that may not; given back when the holder goes.
class FrozenFolder {
 public:
  explicit FrozenFolder(const std::filesystem::path &folder) : folder_(folder) {
    if (::geteuid() != 0) {
      using std::filesystem::perms;
      std::filesystem::permissions(folder_, perms::owner_write | perms::group_write | perms::others_write,
                                   std::filesystem::perm_options::remove);
      frozen_ = true;
      return;
    }
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      frozen_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~FrozenFolder() { thaw(); }
  bool frozen() const { return frozen_; }
  void thaw() {
    if (frozen_ && fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    } else if (frozen_) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    frozen_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
  bool frozen_ = false;
};

}  // namespace drav_test_support
