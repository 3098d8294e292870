#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/local/thread_spread.h"

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace drav_storage::local {
namespace {

template <class F>
auto retry_eintr(F&& f) {
    for (;;) {
        auto r = f();
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? decltype(r)(-errno) : r;
    }
}

// The process's own seam: names in a folder are opened relative to its descriptor.
class PosixFileIo final : public FileIo {
public:
    int open_in(const Folder& folder, const char* name, int flags, mode_t mode) override {
        if (folder.fd() < 0) return FileIo::open_in(folder, name, flags, mode);
        return retry_eintr([&] { return ::openat(folder.fd(), name, flags | O_CLOEXEC, mode); });
    }
};

// Never destroyed: stores closed while the process exits (a runtime torn down from a static
// destructor) still close their files through it.
FileIo& posix_file_io() {
    static FileIo* const instance = new PosixFileIo;
    return *instance;
}

// Read by every file operation of every thread; swapped by tests.
std::atomic<FileIo*> current{nullptr};

std::error_code from_result(long r) {
    return r < 0 ? std::error_code(static_cast<int>(-r), std::system_category()) : std::error_code();
}

}  // namespace

// Each call that names a path reaches one too long for the kernel through the folders on its
// way (see PathAt); a short path goes to the kernel as it is.
int FileIo::open(const char* path, int flags, mode_t mode) {
    const PathAt at(path);
    if (at.error()) return -at.error();
    return retry_eintr([&] { return ::openat(at.folder(), at.name(), flags | O_CLOEXEC, mode); });
}
int FileIo::open_in(const Folder& folder, const char* name, int flags, mode_t mode) {
    return open((folder.path() / name).c_str(), flags, mode);
}
int FileIo::close(int fd) { return ::close(fd) < 0 ? -errno : 0; }
ssize_t FileIo::pwrite(int fd, const void* data, std::size_t length, off_t offset) {
    return retry_eintr([&] { return ::pwrite(fd, data, length, offset); });
}
ssize_t FileIo::pread(int fd, void* data, std::size_t length, off_t offset) {
    return retry_eintr([&] { return ::pread(fd, data, length, offset); });
}
ssize_t FileIo::write(int fd, const void* data, std::size_t length) {
    return retry_eintr([&] { return ::write(fd, data, length); });
}
ssize_t FileIo::read(int fd, void* data, std::size_t length) {
    return retry_eintr([&] { return ::read(fd, data, length); });
}
int FileIo::fsync(int fd) { return retry_eintr([&] { return ::fsync(fd); }); }
int FileIo::fdatasync(int fd) { return retry_eintr([&] { return ::fdatasync(fd); }); }
int FileIo::syncfs(int fd) { return retry_eintr([&] { return ::syncfs(fd); }); }
int FileIo::rename(const char* from, const char* to) {
    const PathAt source(from), target(to);
    if (source.error() || target.error()) return -(source.error() ? source.error() : target.error());
    return ::renameat(source.folder(), source.name(), target.folder(), target.name()) < 0 ? -errno : 0;
}
int FileIo::rename_exchange(const char* from, const char* to) {
    const PathAt source(from), target(to);
    if (source.error() || target.error()) return -(source.error() ? source.error() : target.error());
    return ::renameat2(source.folder(), source.name(), target.folder(), target.name(), RENAME_EXCHANGE) < 0 ? -errno
                                                                                                           : 0;
}
int FileIo::rename_noreplace(const char* from, const char* to) {
    const PathAt source(from), target(to);
    if (source.error() || target.error()) return -(source.error() ? source.error() : target.error());
    if (::renameat2(source.folder(), source.name(), target.folder(), target.name(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return -errno;
    if (::linkat(source.folder(), source.name(), target.folder(), target.name(), 0) != 0) return -errno;
    return ::unlinkat(source.folder(), source.name(), 0) < 0 ? -errno : 0;
}
int FileIo::link(const char* from, const char* to) {
    const PathAt source(from), target(to);
    if (source.error() || target.error()) return -(source.error() ? source.error() : target.error());
    return ::linkat(source.folder(), source.name(), target.folder(), target.name(), 0) < 0 ? -errno : 0;
}
int FileIo::unlink(const char* path) {
    const PathAt at(path);
    if (at.error()) return -at.error();
    return ::unlinkat(at.folder(), at.name(), 0) < 0 ? -errno : 0;
}
int FileIo::mkdir(const char* path, mode_t mode) {
    const PathAt at(path);
    if (at.error()) return -at.error();
    return ::mkdirat(at.folder(), at.name(), mode) < 0 ? -errno : 0;
}
int FileIo::rmdir(const char* path) {
    const PathAt at(path);
    if (at.error()) return -at.error();
    return ::unlinkat(at.folder(), at.name(), AT_REMOVEDIR) < 0 ? -errno : 0;
}
int FileIo::ftruncate(int fd, off_t length) { return retry_eintr([&] { return ::ftruncate(fd, length); }); }
off_t FileIo::seek_end(int fd) {
    off_t r = ::lseek(fd, 0, SEEK_END);
    return r < 0 ? -errno : r;
}

FileIo& file_io() {
    FileIo* io = current.load(std::memory_order_acquire);
    return io ? *io : posix_file_io();
}

ScopedFileIo::ScopedFileIo(FileIo& replacement) : previous_(current.exchange(&replacement)) {}
ScopedFileIo::~ScopedFileIo() { current.store(previous_); }

namespace {
class ShortReadCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "short read"; }
    std::string message(int) const override { return "failed to fill whole buffer"; }
};
}  // namespace

// Never destroyed: an error made from it may be made, or read, by work still running as the
// process exits, and a destroyed category ends its reader in a pure virtual call.
std::error_code end_of_file_error() {
    static const ShortReadCategory* const category = new ShortReadCategory;
    return std::error_code(1, *category);
}

Folder::Folder(std::filesystem::path path) : path_(std::move(path)) {
    const int fd = file_io().open(path_.c_str(), O_PATH | O_DIRECTORY, 0);
    fd_ = fd < 0 ? -1 : fd;
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) file_io().close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) file_io().close(fd_);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) file_io().close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) file_io().close(fd_);
}

File File::open(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& error) {
    int fd = file_io().open(path.c_str(), flags, mode);
    if (fd < 0) {
        error = from_result(fd);
        return File();
    }
    error.clear();
    return File(fd);
}

File File::open_in(const Folder& folder, const char* name, int flags, mode_t mode, std::error_code& error) {
    int fd = file_io().open_in(folder, name, flags, mode);
    if (fd < 0) {
        error = from_result(fd);
        return File();
    }
    error.clear();
    return File(fd);
}

std::error_code File::write_all(const void* data, std::size_t length) {
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = file_io().write(fd_, p, length);
        if (n < 0) return from_result(n);
        if (n == 0) return std::error_code(EIO, std::system_category());
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code File::pwrite_all(const void* data, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = file_io().pwrite(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0) return from_result(n);
        if (n == 0) return std::error_code(EIO, std::system_category());
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code File::read_exact(void* data, std::size_t length) {
    auto* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = file_io().read(fd_, p, length);
        if (n < 0) return from_result(n);
        if (n == 0) return end_of_file_error();
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code File::pread_exact(void* data, std::size_t length, std::uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = file_io().pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0) return from_result(n);
        if (n == 0) return end_of_file_error();
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code File::sync() { return from_result(file_io().fsync(fd_)); }
std::error_code File::sync_data() { return from_result(file_io().fdatasync(fd_)); }
std::error_code File::truncate(std::uint64_t length) {
    return from_result(file_io().ftruncate(fd_, static_cast<off_t>(length)));
}
std::error_code File::set_executable(bool executable) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::error_code(errno, std::system_category());
    const mode_t permissions = st.st_mode & 07777;
    const mode_t wanted = executable ? (permissions | 0111) : (permissions & ~mode_t{0111});
    if (wanted != permissions && ::fchmod(fd_, wanted) != 0) return std::error_code(errno, std::system_category());
    return {};
}
std::error_code File::size_by_seek(std::uint64_t& size) {
    off_t r = file_io().seek_end(fd_);
    if (r < 0) return from_result(r);
    size = static_cast<std::uint64_t>(r);
    return {};
}
std::error_code File::close() {
    if (fd_ < 0) return {};
    int r = file_io().close(fd_);
    fd_ = -1;
    return from_result(r);
}

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    return from_result(file_io().rename(from.c_str(), to.c_str()));
}

std::error_code remove_file(const std::filesystem::path& path) {
    return from_result(file_io().unlink(path.c_str()));
}

std::error_code replace_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A folder at the target is refused before anything moves. Swapped in, it would stand under
    // the temporary's name until it is swapped back, and a power cut in between keeps it there:
    // the next write of the file then meets a folder where its temporary goes.
    if (struct stat target {}; ::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return std::error_code(EISDIR, std::system_category());
    if (const int r = file_io().rename_exchange(from.c_str(), to.c_str()); r != 0) {
        if (-r != ENOENT && -r != EINVAL && -r != ENOSYS) return from_result(r);
        return rename_path(from, to);
    }
    const std::error_code removed = remove_file(from);
    if (!removed) return {};
    // A folder stood at the target, which a rename would have refused: it goes back.
    if (const int r = file_io().rename_exchange(from.c_str(), to.c_str()); r != 0) return from_result(r);
    return removed;
}

std::error_code replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool sync) {
    const std::filesystem::path temp = with_suffix(path, ".tmp");
    std::error_code ec;
    File file = File::open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666, ec);
    if (ec) return ec;
    if ((ec = file.write_all(bytes.data(), bytes.size())) || (ec = file.sync()) || (ec = file.close()) ||
        (ec = rename_path(temp, path))) {
        (void)remove_file(temp);
        return ec;
    }
    if (sync) return sync_directory(path.parent_path());
    return {};
}

std::error_code sync_directory(const std::filesystem::path& directory) {
    std::error_code error;
    File dir = File::open(directory, O_RDONLY | O_DIRECTORY, 0, error);
    if (error) return error;
    return dir.sync();
}

std::vector<std::error_code> sync_directories(const std::vector<std::filesystem::path>& directories) {
    std::vector<std::error_code> failures(directories.size());
    spread_on_threads(directories.size(), directories.size(),
                      [&](std::size_t i) { failures[i] = sync_directory(directories[i]); });
    return failures;
}

std::error_code sync_file_system(const std::filesystem::path& directory) {
    std::error_code error;
    File dir = File::open(directory, O_RDONLY | O_DIRECTORY, 0, error);
    if (error) return error;
    return from_result(file_io().syncfs(dir.fd()));
}

}  // namespace drav_storage::local
