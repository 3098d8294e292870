/*
 * Tells whether a path exists and whether a folder is empty, and reads the first bytes of a file.
 * The two questions have a third answer, `nullopt`, for when the file system could not tell, so a
 * caller must not take it for a "no".
 */
#include "drav_revision/util/fs/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::util::fs {

std::optional<bool> path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (drav_storage::local::path_status(path.c_str(), &st, true) == 0) return true;
    // A missing name, or a file standing where a parent folder should be, is a definite no.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

std::optional<bool> folder_is_empty(const std::filesystem::path& path) {
    const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(fd);
    // Until `fdopendir` succeeds the descriptor is still this function's to close; afterwards
    // `closedir` closes it.
    if (!listing) {
        ::close(fd);
        return std::nullopt;
    }
    bool empty = true;
    // `readdir` returns null both at the end and on failure; errno, cleared first, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    // One real name settles the answer, whatever errno holds.
    const bool listed = !empty || errno == 0;
    ::closedir(listing);
    if (!listed) return std::nullopt;
    return empty;
}

std::error_code read_file_prefix(const std::filesystem::path& path, std::span<std::uint8_t> out) {
    namespace local = drav_storage::local;
    std::error_code error;
    local::File file = local::File::open(path, O_RDONLY, 0, error);
    if (error) return error;
    error = file.read_exact(out.data(), out.size());
    // A file that ends early is reported as the end of its data.
    if (error == local::end_of_file_error()) return std::make_error_code(std::errc::no_message_available);
    return error;
}

}  // namespace drav_revision::util::fs
