#include "drav_revision/util/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drav_revision::util::fs {

std::optional<bool> path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

std::error_code read_file_prefix(const std::filesystem::path& path, std::span<std::uint8_t> out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    std::error_code error;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) {
            // The file ends before `out` is full.
            error = std::make_error_code(std::errc::no_message_available);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return error;
}

}  // namespace drav_revision::util::fs
