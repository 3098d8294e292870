#pragma once
// Removing, marking executable and naming temporary files in a working tree. Removals never
// follow a symbolic link: a link is removed as a link, never as the directory it points at.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "drav_base/runtime/task.h"

namespace drav_revision::util::fs {

// Removes a file, a symbolic link or an empty directory. A missing path, or one whose status
// cannot be read, is success. A failed removal is tried once more after giving the owner
// write permission; the second failure is returned.
std::error_code unlink_body(const std::filesystem::path& path);
drav_base::runtime::Task<std::error_code> unlink(std::filesystem::path path);

// As `unlink`, a directory removed with everything below it (links inside are not followed).
std::error_code unlink_recursive_body(const std::filesystem::path& path);
drav_base::runtime::Task<std::error_code> unlink_recursive(std::filesystem::path path);

// Removes a directory and the directories below it when none of them holds anything but
// directories: an entry of any other kind anywhere below fails with "directory not empty" and is
// never removed (empty directories met before it may be gone). A missing path is success.
std::error_code remove_folders_body(const std::filesystem::path& path);
drav_base::runtime::Task<std::error_code> remove_folders(std::filesystem::path path);

// Makes the folder at `path` and the folders above it that are missing, each through the file
// seam, at any depth; folders already there are kept. Fails where an entry on the way is no
// folder, with "not a directory".
std::error_code create_folders_body(const std::filesystem::path& path);

// Sets or clears the three execute bits of the mode in `metadata`; a failure is logged at
// Warn and not returned.
void metadata_set_executable_body(const std::filesystem::path& path, const struct stat& metadata, bool executable);

// (milliseconds since the epoch, size in bytes) of a file's metadata.
std::pair<std::uint64_t, std::uint64_t> file_mtime_and_size(const struct stat& metadata);

// The system temporary directory joined with "<name>-<16 random letters or digits>.~dravtemp";
// nothing is created.
std::filesystem::path generate_temppath(std::string_view name);

}  // namespace drav_revision::util::fs
