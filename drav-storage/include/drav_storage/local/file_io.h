#pragma once
// The file operations of the local stores go through this seam, so that tests can make a write,
// a sync or a rename fail (a full disk, an I/O error) exactly where they want it to.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace drav_storage::local {

class Folder;

class FileIo {
public:
    virtual ~FileIo() = default;

    // Each returns 0 / a byte count on success, or -errno.
    virtual int open(const char* path, int flags, mode_t mode);
    // Opens `name`, a path relative to `folder`. This default opens the whole path through
    // `open`, so that a seam which overrides `open` sees every opening by its whole path; the
    // process's own seam opens the name relative to the folder's descriptor.
    virtual int open_in(const Folder& folder, const char* name, int flags, mode_t mode);
    virtual int close(int fd);
    virtual ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset);
    virtual ssize_t pread(int fd, void* data, std::size_t length, off_t offset);
    virtual ssize_t write(int fd, const void* data, std::size_t length);
    virtual ssize_t read(int fd, void* data, std::size_t length);
    virtual int fsync(int fd);
    virtual int fdatasync(int fd);
    virtual int syncfs(int fd);
    virtual int rename(const char* from, const char* to);
    // Swaps the two names in one step (both must exist).
    virtual int rename_exchange(const char* from, const char* to);
    // A rename that never replaces an entry at `to` (-EEXIST then). Where the file system
    // cannot refuse in the rename itself, the file is linked under `to` and unlinked from
    // `from`, which refuses the same way.
    virtual int rename_noreplace(const char* from, const char* to);
    // A second name `to` for the entry at `from` (never followed when it is a symbolic link),
    // which never replaces an entry at `to` (-EEXIST then).
    virtual int link(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int rmdir(const char* path);
    virtual int ftruncate(int fd, off_t length);
    virtual off_t seek_end(int fd);
};

// The seam in force for the whole process.
FileIo& file_io();

// Puts another implementation in force for its lifetime (tests only; not thread-safe to swap
// while stores are in use).
class ScopedFileIo {
public:
    explicit ScopedFileIo(FileIo& replacement);
    ~ScopedFileIo();
    ScopedFileIo(const ScopedFileIo&) = delete;
    ScopedFileIo& operator=(const ScopedFileIo&) = delete;

private:
    FileIo* previous_;
};

// A folder held open, so that the files in it are opened by their names relative to it: the
// kernel then looks up the few components of a name instead of every component of the
// folder's path, for each of the many small files a call opens. A folder that could not be
// opened has its files opened by their whole paths.
class Folder {
public:
    Folder() = default;
    explicit Folder(std::filesystem::path path);
    Folder(Folder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    Folder& operator=(Folder&& other) noexcept;
    ~Folder();

    const std::filesystem::path& path() const { return path_; }
    // The folder's descriptor, or -1 when it could not be opened.
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// An owned file descriptor whose operations go through the seam.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    ~File();

    static File open(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& error);
    // Opens `name` relative to `folder`.
    static File open_in(const Folder& folder, const char* name, int flags, mode_t mode, std::error_code& error);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    std::error_code write_all(const void* data, std::size_t length);
    std::error_code pwrite_all(const void* data, std::size_t length, std::uint64_t offset);
    // Fails with an end-of-file error when fewer bytes are there.
    std::error_code read_exact(void* data, std::size_t length);
    std::error_code pread_exact(void* data, std::size_t length, std::uint64_t offset);
    std::error_code sync();       // data and metadata
    std::error_code sync_data();  // data only
    std::error_code truncate(std::uint64_t length);
    // Turns the execute bits on or off, the rest of the mode as it is; nothing when they stand
    // so already. (The mode is the file's metadata: `sync`, not `sync_data`, makes it durable.)
    std::error_code set_executable(bool executable);
    std::error_code size_by_seek(std::uint64_t& size);
    std::error_code close();

private:
    int fd_ = -1;
};

// The error code of a short read.
std::error_code end_of_file_error();

// `path` with `suffix` appended to its last component ("index_00" -> "index_00.tmp").
inline std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path p = path;
    p += suffix;
    return p;
}

// Writes `bytes` as the whole file `path`: under `path` + ".tmp" first, then renamed into place,
// so that a crash leaves the old file or the new one and never a short one: the file is synced
// before the rename. A failed step removes the temporary file. With `sync`, the directory is
// synced after the rename, which makes the rename itself durable.
std::error_code replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool sync);

// rename / unlink / directory sync through the seam.
std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code remove_file(const std::filesystem::path& path);
// Puts the file `from` in place of `to` as a rename does, the target holding a whole file at
// every moment, but by swapping the two names and then removing the old file from under
// `from`: ext4 takes a rename over an existing file as a replace-by-rename and writes the new
// file's data back before the rename returns, which for a large file costs more than writing
// it. With nothing at `to`, or where names cannot be swapped, it is a plain rename.
std::error_code replace_path(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code sync_directory(const std::filesystem::path& directory);
// Syncs the directories at the same time, each on a thread of its own but the first, which the
// caller's thread syncs: none of them waits for another. Answers, for each, its failure.
std::vector<std::error_code> sync_directories(const std::vector<std::filesystem::path>& directories);
// Everything written to the file system that holds the directory reaches stable storage.
std::error_code sync_file_system(const std::filesystem::path& directory);

}  // namespace drav_storage::local
