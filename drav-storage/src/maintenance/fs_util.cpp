// Removal of store directories.
#include "drav_storage/maintenance/fs_util.h"

#include <sys/stat.h>

#include <string>

#include "drav_storage/local/store_log.h"

namespace drav_storage::fs_util {

namespace fs = std::filesystem;
using drav_storage::local::LogLevel;
using drav_storage::local::store_log;

namespace {

constexpr std::string_view log_target = "drav_storage::fs_util";

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// One removal attempt of a path whose lstat gave `mode`. std::filesystem::remove_all does not
// follow symbolic links: a link is removed as a link.
std::error_code remove_once(const fs::path& path, mode_t mode) {
    std::error_code ec;
    if (S_ISDIR(mode)) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    return ec;
}

}  // namespace

std::error_code unlink_recursive(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    std::error_code ec = remove_once(path, st.st_mode);
    if (!ec || is_not_found(ec)) return {};
    if (S_ISDIR(st.st_mode)) {
        store_log(LogLevel::Debug, log_target,
                  "Error deleting directory " + path.string() + ": " + ec.message() +
                      " - retry after setting write permission");
    }
    // Only the owner's write bit: the retry must never leave anything writable for others. A
    // symbolic link has no mode of its own to change.
    if (!S_ISLNK(st.st_mode)) (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    ec = remove_once(path, st.st_mode);
    if (!ec || is_not_found(ec)) return {};
    return ec;
}

}  // namespace drav_storage::fs_util
