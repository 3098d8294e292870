#pragma once
// A file seam that fails chosen operations on paths that contain a given text, a set number
// of times (or, with `always`, until cleared).

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "drav_storage/local/file_io.h"

namespace store_test {

class FaultyFileIo : public drav_storage::local::FileIo {
public:
    enum class Op { Write, Sync, Rename, Open, Read, Unlink };
    static constexpr int always = std::numeric_limits<int>::max();

    // Fails the next `times` operations of kind `op` on files whose path contains `path_part`
    // (or, written "*suffix", ends with it) with `error` (ENOSPC, EIO, ...), once `skip` of
    // them have been let through.
    void fail(Op op, std::string path_part, int error, int times = 1, int skip = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        rules_.push_back(Rule{op, std::move(path_part), error, times, skip});
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        rules_.clear();
    }
    int injected() const { return injected_.load(); }
    // The paths of the operations failed so far, in order.
    std::vector<std::string> injected_paths() {
        std::lock_guard<std::mutex> guard(mutex_);
        return injected_paths_;
    }

    int open(const char* path, int flags, mode_t mode) override {
        if (int e = check(Op::Open, path)) return -e;
        int fd = FileIo::open(path, flags, mode);
        if (fd >= 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            paths_[fd] = path;
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            paths_.erase(fd);
        }
        return FileIo::close(fd);
    }
    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        if (int e = check(Op::Write, path_of(fd))) return -e;
        return FileIo::pwrite(fd, data, length, offset);
    }
    ssize_t write(int fd, const void* data, std::size_t length) override {
        if (int e = check(Op::Write, path_of(fd))) return -e;
        return FileIo::write(fd, data, length);
    }
    ssize_t pread(int fd, void* data, std::size_t length, off_t offset) override {
        if (int e = check(Op::Read, path_of(fd))) return -e;
        return FileIo::pread(fd, data, length, offset);
    }
    int fsync(int fd) override {
        if (int e = check(Op::Sync, path_of(fd))) return -e;
        return FileIo::fsync(fd);
    }
    int fdatasync(int fd) override {
        if (int e = check(Op::Sync, path_of(fd))) return -e;
        return FileIo::fdatasync(fd);
    }
    int syncfs(int fd) override {
        if (int e = check(Op::Sync, path_of(fd))) return -e;
        return FileIo::syncfs(fd);
    }
    int rename(const char* from, const char* to) override {
        if (int e = check(Op::Rename, from)) return -e;
        return FileIo::rename(from, to);
    }
    // A swap of names puts a file in place as a rename does, and fails where a rename would.
    int rename_exchange(const char* from, const char* to) override {
        if (int e = check(Op::Rename, from)) return -e;
        return FileIo::rename_exchange(from, to);
    }
    int unlink(const char* path) override {
        if (int e = check(Op::Unlink, path)) return -e;
        return FileIo::unlink(path);
    }

private:
    struct Rule {
        Op op;
        std::string path_part;
        int error;
        int times;
        int skip;
    };

    std::string path_of(int fd) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = paths_.find(fd);
        if (it != paths_.end()) return it->second;
        // Opened before the seam was installed: ask the kernel.
        char buf[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    int check(Op op, const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& rule : rules_) {
            bool suffix = !rule.path_part.empty() && rule.path_part[0] == '*';
            std::string_view part = suffix ? std::string_view(rule.path_part).substr(1) : std::string_view(rule.path_part);
            bool matches = suffix ? path.size() >= part.size() && path.compare(path.size() - part.size(), part.size(), part) == 0
                                  : path.find(part) != std::string::npos;
            if (rule.op == op && rule.times > 0 && matches) {
                if (rule.skip > 0) {
                    --rule.skip;
                    continue;
                }
                --rule.times;
                ++injected_;
                injected_paths_.push_back(path);
                return rule.error;
            }
        }
        return 0;
    }

    std::mutex mutex_;
    std::vector<Rule> rules_;
    std::unordered_map<int, std::string> paths_;
    std::vector<std::string> injected_paths_;
    std::atomic<int> injected_{0};
};

}  // namespace store_test

namespace store_test {
// Puts the faulty seam in force for a scope.
class ScopedFaults {
public:
    explicit ScopedFaults(FaultyFileIo& faults) : scope_(faults) {}

private:
    drav_storage::local::ScopedFileIo scope_;
};
}  // namespace store_test
