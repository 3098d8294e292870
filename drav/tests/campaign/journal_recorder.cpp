// Linked into the crash-state child: when DRAV_CRASH_JOURNAL names a file, every operation of
// the library's file seam that decides what a power cut keeps (a file created, written or
// truncated, a folder made, a name renamed, swapped, given to a file again or removed, a sync,
// a file's executable bit turned by chmod, which the library calls beside the seam)
// on a path below DRAV_CRASH_ROOT is appended to that file as it completes, in the order the
// operations happened. The crash-state test replays the journal to build what the disk may hold
// after a cut at any point.
//
// With DRAV_CRASH_FAIL_AT=N, the Nth such operation fails with EIO instead, as a failing disk
// answers, and is not made; with DRAV_CRASH_FAIL_ON=PATH, the first one on a path below the root
// that begins with PATH (a file and the temporaries beside it), or the Nth of those with
// DRAV_CRASH_FAIL_NTH=N (a file written by one call more than once, such as a store's bucket),
// or every one from the Nth on with N+ (a part of the disk that stays failing, so that no later
// write of the same process puts it right).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "crash_journal.h"
#include "drav_storage/local/file_io.h"

namespace {

namespace local = drav_storage::local;
using crash::Kind;

class RecordingFileIo final : public local::FileIo {
public:
    RecordingFileIo(local::FileIo& inner, std::string root, int journal, long fail_at, std::string fail_on, long fail_nth,
                    bool fail_stays)
        : inner_(inner),
          root_(std::move(root)),
          journal_(journal),
          fail_at_(fail_at),
          fail_on_(std::move(fail_on)),
          fail_nth_(fail_nth > 0 ? fail_nth : 1),
          fail_stays_(fail_stays) {}

    int open(const char* path, int flags, mode_t mode) override {
        std::lock_guard guard(mu_);
        const bool existed = exists(path);
        if (changes(path, flags, existed) && fails("open", path)) return -EIO;
        const int fd = inner_.open(path, flags, mode);
        opened(fd, path, flags, existed);
        return fd;
    }
    int open_in(const local::Folder& folder, const char* name, int flags, mode_t mode) override {
        std::lock_guard guard(mu_);
        const std::string path = (folder.path() / name).string();
        const bool existed = exists(path.c_str());
        if (changes(path, flags, existed) && fails("open", path)) return -EIO;
        const int fd = inner_.open_in(folder, name, flags, mode);
        opened(fd, path, flags, existed);
        return fd;
    }
    int close(int fd) override {
        std::lock_guard guard(mu_);
        fds_.erase(fd);
        return inner_.close(fd);
    }
    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        std::lock_guard guard(mu_);
        if (fds_.count(fd) && fails("pwrite", path_of(fd))) return -EIO;
        const ssize_t n = inner_.pwrite(fd, data, length, offset);
        if (n > 0) wrote(fd, data, static_cast<std::size_t>(n), offset);
        return n;
    }
    ssize_t pread(int fd, void* data, std::size_t length, off_t offset) override {
        return inner_.pread(fd, data, length, offset);
    }
    ssize_t write(int fd, const void* data, std::size_t length) override {
        std::lock_guard guard(mu_);
        if (fds_.count(fd) && fails("write", path_of(fd))) return -EIO;
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        if ((::fcntl(fd, F_GETFL) & O_APPEND) != 0) {
            struct stat st {};
            at = ::fstat(fd, &st) == 0 ? st.st_size : at;
        }
        const ssize_t n = inner_.write(fd, data, length);
        if (n > 0) wrote(fd, data, static_cast<std::size_t>(n), at);
        return n;
    }
    ssize_t read(int fd, void* data, std::size_t length) override { return inner_.read(fd, data, length); }
    int fsync(int fd) override { return synced(fd, Kind::fsync, [&] { return inner_.fsync(fd); }); }
    int fdatasync(int fd) override { return synced(fd, Kind::fdatasync, [&] { return inner_.fdatasync(fd); }); }
    int syncfs(int fd) override {
        std::lock_guard guard(mu_);
        if (fails("syncfs")) return -EIO;
        const int r = inner_.syncfs(fd);
        if (r == 0) append(crash::Op(Kind::syncfs));
        return r;
    }
    int rename(const char* from, const char* to) override {
        std::lock_guard guard(mu_);
        if (below(from) && below(to) && fails("rename", from)) return -EIO;
        const std::uint64_t moved = inode_of(from);
        const int r = inner_.rename(from, to);
        if (r == 0) named(Kind::rename, from, to, moved, 0);
        return r;
    }
    int rename_exchange(const char* from, const char* to) override {
        std::lock_guard guard(mu_);
        if (below(from) && below(to) && fails("exchange", from)) return -EIO;
        const std::uint64_t a = inode_of(from), b = inode_of(to);
        const int r = inner_.rename_exchange(from, to);
        if (r == 0) named(Kind::exchange, from, to, a, b);
        return r;
    }
    int rename_noreplace(const char* from, const char* to) override {
        std::lock_guard guard(mu_);
        if (below(from) && below(to) && fails("rename", from)) return -EIO;
        const std::uint64_t moved = inode_of(from);
        const int r = inner_.rename_noreplace(from, to);
        if (r == 0) named(Kind::rename, from, to, moved, 0);
        return r;
    }
    int link(const char* from, const char* to) override {
        std::lock_guard guard(mu_);
        if (below(from) && below(to) && fails("link", to)) return -EIO;
        const std::uint64_t named_again = inode_of(from);
        const int r = inner_.link(from, to);
        if (r == 0) named(Kind::link, from, to, named_again, 0);
        return r;
    }
    int unlink(const char* path) override { return removed(path, "unlink", [&] { return inner_.unlink(path); }); }
    int mkdir(const char* path, mode_t mode) override {
        std::lock_guard guard(mu_);
        if (below(path) && fails("mkdir", path)) return -EIO;
        const int r = inner_.mkdir(path, mode);
        if (r == 0 && below(path)) {
            crash::Op op{Kind::mkdir};
            op.path = relative(path);
            op.ino = inode_of(path);
            append(op);
        }
        return r;
    }
    int rmdir(const char* path) override { return removed(path, "rmdir", [&] { return inner_.rmdir(path); }); }
    int ftruncate(int fd, off_t length) override {
        std::lock_guard guard(mu_);
        if (fds_.count(fd) && fails("ftruncate", path_of(fd))) return -EIO;
        const int r = inner_.ftruncate(fd, length);
        if (r == 0) {
            if (auto it = fds_.find(fd); it != fds_.end()) {
                crash::Op op{Kind::truncate};
                op.ino = it->second.ino;
                op.path = it->second.path;
                op.offset = length;
                append(op);
            }
        }
        return r;
    }
    off_t seek_end(int fd) override { return inner_.seek_end(fd); }

    // A mode set by path (relative to `at`, or the working directory) or on a descriptor: made
    // first, then journalled as the file's executable bit when the file is below the root.
    int mode_set(int at, const char* path, int fd, mode_t mode) {
        std::lock_guard guard(mu_);
        const long r = path ? ::syscall(SYS_fchmodat, at, path, mode) : ::syscall(SYS_fchmod, fd, mode);
        if (r != 0) return -1;
        struct stat st {};
        std::string where;
        if (path) {
            if (at != AT_FDCWD || path[0] != '/' || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || !below(path)) return 0;
            where = relative(path);
        } else {
            const auto it = fds_.find(fd);
            if (it == fds_.end() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
            where = it->second.path;
        }
        crash::Op op{Kind::chmod};
        op.path = where;
        op.ino = st.st_ino;
        op.offset = (st.st_mode & S_IXUSR) != 0 ? 1 : 0;
        append(op);
        return 0;
    }

private:
    struct Open {
        std::string path;
        std::uint64_t ino = 0;
    };

    // Whether an opening changes what is on disk: it makes the file or cuts it to nothing.
    bool changes(const std::string& path, int flags, bool existed) const {
        if (!below(path)) return false;
        return (!existed && (flags & O_CREAT) != 0) || ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY);
    }
    // Whether this operation is the one to fail; the one that fails is named on the child's
    // output ("fault <operation> <path>") so that a finding can say what the library met.
    bool fails(const char* what = "operation", const std::string& path = {}) {
        if (!fail_on_.empty()) {
            if ((failed_ && !fail_stays_) || !below(path) || relative(path).compare(0, fail_on_.size(), fail_on_) != 0)
                return false;
            if (++counted_ < fail_nth_ || (counted_ > fail_nth_ && !fail_stays_)) return false;
            failed_ = true;
        } else if (fail_at_ <= 0 || ++counted_ != fail_at_) {
            return false;
        }
        const std::string line = std::string("fault ") + what + " " + (below(path) ? relative(path) : path) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(1, line.data(), line.size());
        return true;
    }
    std::string path_of(int fd) const {
        auto it = fds_.find(fd);
        return it == fds_.end() ? std::string() : root_ + "/" + it->second.path;
    }

    static bool exists(const char* path) {
        struct stat st {};
        return ::lstat(path, &st) == 0;
    }
    static std::uint64_t inode_of(const char* path) {
        struct stat st {};
        return ::lstat(path, &st) == 0 ? st.st_ino : 0;
    }
    bool below(const std::string& path) const {
        return path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/';
    }
    std::string relative(const std::string& path) const {
        return path == root_ ? std::string() : path.substr(root_.size() + 1);
    }

    // The root folder's own descriptor is followed too: its sync is what makes the names in it
    // durable (the repository's folder, renamed into place when it is made, among them).
    void opened(int fd, const std::string& path, int flags, bool existed) {
        if (fd < 0 || !(below(path) || path == root_)) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        fds_[fd] = Open{relative(path), st.st_ino};
        if (!S_ISREG(st.st_mode)) return;
        if (!existed && (flags & O_CREAT) != 0) {
            crash::Op op{Kind::create};
            op.path = relative(path);
            op.ino = st.st_ino;
            op.offset = (st.st_mode & S_IXUSR) != 0 ? 1 : 0;
            append(op);
        } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
            crash::Op op{Kind::truncate};
            op.path = relative(path);
            op.ino = st.st_ino;
            append(op);
        }
    }
    void wrote(int fd, const void* data, std::size_t n, off_t at) {
        auto it = fds_.find(fd);
        if (it == fds_.end()) return;
        crash::Op op{Kind::write};
        op.path = it->second.path;
        op.ino = it->second.ino;
        op.offset = at;
        op.data.assign(static_cast<const char*>(data), n);
        append(op);
    }
    template <class F>
    int synced(int fd, Kind kind, F&& sync) {
        std::lock_guard guard(mu_);
        if (fds_.count(fd) && fails(kind == Kind::fsync ? "fsync" : "fdatasync", path_of(fd))) return -EIO;
        const int r = sync();
        if (r != 0) return r;
        if (auto it = fds_.find(fd); it != fds_.end()) {
            crash::Op op{kind};
            op.path = it->second.path;
            op.ino = it->second.ino;
            append(op);
        }
        return r;
    }
    void named(Kind kind, const char* from, const char* to, std::uint64_t a, std::uint64_t b) {
        if (!below(from) || !below(to)) return;
        crash::Op op{kind};
        op.path = relative(from);
        op.path2 = relative(to);
        op.ino = a;
        op.ino2 = b;
        append(op);
    }
    void append(const crash::Op& op) { crash::write_op(journal_, op); }
    // A name removed (a file unlinked, a folder removed): its folder's names change.
    template <class Remove>
    int removed(const char* path, const char* what, Remove remove) {
        std::lock_guard guard(mu_);
        if (below(path) && fails(what, path)) return -EIO;
        const std::uint64_t gone = inode_of(path);
        const int r = remove();
        if (r == 0 && below(path)) {
            crash::Op op{Kind::unlink};
            op.path = relative(path);
            op.ino = gone;
            append(op);
        }
        return r;
    }

    local::FileIo& inner_;
    std::string root_;
    int journal_;
    long fail_at_;
    std::string fail_on_;
    long fail_nth_;
    bool fail_stays_;
    bool failed_ = false;
    long counted_ = 0;
    std::mutex mu_;
    std::map<int, Open> fds_;
};

// Put in force before main, and never taken down: background flushes may still run while the
// process exits. Nothing reads the pointer; it is volatile so that its store is kept, and the
// leak checker finds the seam through it at exit.
local::ScopedFileIo* volatile in_force = nullptr;
RecordingFileIo* recording = nullptr;
const bool installed = [] {
    const char* journal = std::getenv("DRAV_CRASH_JOURNAL");
    const char* root = std::getenv("DRAV_CRASH_ROOT");
    if (!journal || !root) return false;
    const int fd = ::open(journal, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    const char* fail_at = std::getenv("DRAV_CRASH_FAIL_AT");
    const char* fail_on = std::getenv("DRAV_CRASH_FAIL_ON");
    const char* fail_nth = std::getenv("DRAV_CRASH_FAIL_NTH");
    auto* io = recording = new RecordingFileIo(local::file_io(), root, fd, fail_at ? std::atol(fail_at) : 0, fail_on ? fail_on : "",
                                   fail_nth ? std::atol(fail_nth) : 1, fail_nth && std::strchr(fail_nth, '+'));
    in_force = new local::ScopedFileIo(*io);
    return true;
}();

}  // namespace

// The library turns a file's executable bit with chmod and fchmod, beside its file seam: these
// take the place of the C library's in the child, so that the journal sees each one.
extern "C" int chmod(const char* path, mode_t mode) {
    if (recording) return recording->mode_set(AT_FDCWD, path, -1, mode);
    return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}
extern "C" int fchmod(int fd, mode_t mode) {
    if (recording) return recording->mode_set(AT_FDCWD, nullptr, fd, mode);
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}
