// Removals that survive write-protected entries, execute bits and temporary names.
#include "drav_revision/util/fs/working_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::util::fs {

namespace fsys = std::filesystem;

namespace {

constexpr const char* kTarget = "drav_revision::util::fs";

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// ENOTDIR counts too: for "a/b" it says that "a" is no folder, so nothing named "a/b" can exist.
bool is_not_found(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The seam answers 0 or a negated errno: -ENOENT becomes the code for ENOENT, which is_not_found
// then recognises.
std::error_code seam_error(int r) { return r == 0 ? std::error_code() : std::error_code(-r, std::generic_category()); }

// A folder and everything below it, deepest first, as std::filesystem::remove_all removes them
// (a link inside goes as a link), but each removal through the file seam like the others. With
// `folders_only`, the first entry that is no folder stops it with "directory not empty" and
// stays.
std::error_code remove_tree(const fsys::path& path, bool folders_only = false) {
    drav_storage::local::FileIo& io = drav_storage::local::file_io();
    std::error_code error;
    std::vector<fsys::path> children;
    // Listed through a descriptor, which reaches a folder at any depth of the tree.
    const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    // On success the listing owns fd and closedir closes it; only on failure is fd still to be
    // closed here, after errno is saved.
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        error = last_error();
        ::close(fd);
        return error;
    }
    // readdir returns null at the end and on failure alike; with errno cleared first, a value
    // other than zero afterwards means failure.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) children.push_back(path / entry->d_name);
    }
    if (errno != 0) error = last_error();
    ::closedir(listing);
    if (error) return error;
    // The listing is complete and closed by now, so removals do not disturb it, and the recursion
    // holds one open listing at most, however deep it goes.
    for (const fsys::path& child : children) {
        struct stat metadata {};
        if (drav_storage::local::path_status(child.c_str(), &metadata, false) != 0) {
            if (errno == ENOENT) continue;
            return last_error();
        }
        if (S_ISDIR(metadata.st_mode)) {
            // The first error ends the walk at every level; what was removed before it stays
            // removed.
            if ((error = remove_tree(child, folders_only))) return error;
        } else if (folders_only) {
            // Empty folders listed before this entry are gone already: with a folder "x" and a
            // file "f" inside, "x" may be removed while "f" and the folder around it stay.
            return std::make_error_code(std::errc::directory_not_empty);
        } else if (const int r = io.unlink(child.c_str()); r != 0 && r != -ENOENT) {
            return seam_error(r);
        }
    }
    // Works only now that the children are gone; an entry made since the listing lets it fail.
    return seam_error(io.rmdir(path.c_str()));
}

std::error_code remove_once(const fsys::path& path, bool directory, bool recursive) {
    if (directory && recursive) return remove_tree(path);
    // Through the file seam, which the stores' writes take too: a test that journals them
    // sees the working tree's removals beside them, in order.
    drav_storage::local::FileIo& io = drav_storage::local::file_io();
    return seam_error(directory ? io.rmdir(path.c_str()) : io.unlink(path.c_str()));
}

// Tries the removal, then gives the entry the owner's write bit and tries once more: a folder of
// mode 0555 becomes 0755 for the second try. Only the named entry's mode is changed, not that of
// entries below it. A link is left out, since chmod would change its target.
std::error_code unlink_impl(const fsys::path& path, bool recursive) {
    struct stat metadata {};
    if (drav_storage::local::path_status(path.c_str(), &metadata, false) != 0) {
        const std::error_code error = last_error();
        if (!recursive && !is_not_found(error))
            DRAV_LOG_DEBUG(kTarget, "Delete metadata query failed for " + path.string() + ": " + error.message());
        // Success whatever the error was: an entry whose status cannot be read is treated as
        // absent.
        return {};
    }
    const bool directory = S_ISDIR(metadata.st_mode);
    const char* what = directory ? "directory" : "file";
    std::error_code error = remove_once(path, directory, recursive);
    if (!error || is_not_found(error)) return {};
    DRAV_LOG_DEBUG(kTarget, std::string("Error deleting ") + what + " " + path.string() + ": " + error.message() +
                                " - retry after setting write permission");
    // Only the owner's write bit: a failed retry must not leave the entry writable by others.
    if (!S_ISLNK(metadata.st_mode)) (void)::chmod(path.c_str(), (metadata.st_mode & 07777) | 0200);
    // A recursive retry lists the tree anew, so it goes on with what the first try left.
    error = remove_once(path, directory, recursive);
    if (!error || is_not_found(error)) return {};
    DRAV_LOG_DEBUG(kTarget, std::string("Error deleting ") + what + " with write permissions " + path.string() + ": " +
                                error.message());
    return error;
}

}  // namespace

std::error_code unlink_body(const fsys::path& path) { return unlink_impl(path, false); }
std::error_code unlink_recursive_body(const fsys::path& path) { return unlink_impl(path, true); }

drav_base::runtime::Task<std::error_code> unlink(fsys::path path) {
    return on_blocking_pool<std::error_code>([path = std::move(path)] { return unlink_body(path); },
                                             std::make_error_code(std::errc::io_error));
}

// Removes a tree that holds nothing but folders. An absent path is success; a file or link, at the
// path or below it, gives "directory not empty".
std::error_code remove_folders_body(const fsys::path& path) {
    struct stat metadata {};
    if (drav_storage::local::path_status(path.c_str(), &metadata, false) != 0) return is_not_found(last_error()) ? std::error_code() : last_error();
    if (!S_ISDIR(metadata.st_mode)) return std::make_error_code(std::errc::directory_not_empty);
    const std::error_code error = remove_tree(path, true);
    return is_not_found(error) ? std::error_code() : error;
}

// Makes the path one component at a time, outermost first: "/a/b" is tried as "/", "/a" and
// "/a/b".
std::error_code create_folders_body(const fsys::path& path) {
    std::string at;
    for (const fsys::path& part : path) {
        if (part.empty()) continue;
        if (!at.empty() && at.back() != '/') at.push_back('/');
        at += part.native();
        struct stat present {};
        // Links are followed here, so a link to a folder serves as that folder.
        if (drav_storage::local::path_status(at.c_str(), &present, true) == 0 && S_ISDIR(present.st_mode)) continue;
        const int made = drav_storage::local::file_io().mkdir(at.c_str(), 0777);
        // -EEXIST may mean that another process made the folder first, or that something else has
        // the name; the check at the end refuses a path that is no folder.
        if (made != 0 && made != -EEXIST) return seam_error(made);
    }
    struct stat metadata {};
    if (drav_storage::local::path_status(path.c_str(), &metadata, true) != 0) return last_error();
    return S_ISDIR(metadata.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

drav_base::runtime::Task<std::error_code> remove_folders(fsys::path path) {
    return on_blocking_pool<std::error_code>([path = std::move(path)] { return remove_folders_body(path); },
                                             std::make_error_code(std::errc::io_error));
}

drav_base::runtime::Task<std::error_code> unlink_recursive(fsys::path path) {
    return on_blocking_pool<std::error_code>([path = std::move(path)] { return unlink_recursive_body(path); },
                                             std::make_error_code(std::errc::io_error));
}

// Sets or clears all three execute bits and keeps the others: 0644 becomes 0755 and back. A
// failure is only logged, with the mode in decimal, so 0755 reads 493.
void metadata_set_executable_body(const fsys::path& path, const struct stat& metadata, bool executable) {
    mode_t mode = (metadata.st_mode & 07777) & ~static_cast<mode_t>(0111);
    if (executable) mode |= 0111;
    if (::chmod(path.c_str(), mode) != 0) {
        const std::error_code error = last_error();
        DRAV_LOG_WARN(kTarget, "Failed to set executable mode " + std::to_string(mode) + " for " + path.string() +
                                   ": " + error.message());
    }
}

std::pair<std::uint64_t, std::uint64_t> file_mtime_and_size(const struct stat& metadata) {
    return {state::file_mtime(metadata), static_cast<std::uint64_t>(metadata.st_size)};
}

// Only makes up a name: nothing is created or looked for at that path.
fsys::path generate_temppath(std::string_view name) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string random;
    while (random.size() < 16) {
        std::uint32_t draw = 0;
        if (::getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) continue;
        if (draw >= 0xF8000000u) continue;  // 62 * 2^26: keeps the draw uniform
        // The top six bits pick the letter. The values 62 and 63 were turned away above, so the
        // index is 0 to 61; a draw of 0x08000000 gives 2, a 'C'.
        random.push_back(kAlphabet[draw >> 26]);
    }
    std::error_code error;
    fsys::path directory = fsys::temp_directory_path(error);
    if (error) directory = "/tmp";
    return directory / (std::string(name) + "-" + random + ".~dravtemp");
}

}  // namespace drav_revision::util::fs
