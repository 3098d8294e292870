#pragma once
// File-system helpers of the local stores.

#include <filesystem>
#include <system_error>

namespace drav_storage::fs_util {

// Deletes a file, a symbolic link or a directory tree. The path is looked up without following
// links and the walk never descends through one, so a link placed inside a store can never make
// this delete (or change the mode of) anything outside it. When a removal fails, the owner's
// write permission is added to the path and the removal is tried once more. A path that does
// not exist, or vanishes meanwhile, counts as removed.
std::error_code unlink_recursive(const std::filesystem::path& path);

}  // namespace drav_storage::fs_util
