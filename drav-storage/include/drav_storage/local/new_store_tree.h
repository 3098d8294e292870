#pragma once
// The files of a new repository's two empty stores, written into a folder that nothing names
// yet, so that the caller syncs the whole new tree once and then gives it its name, instead of
// the stores syncing each of their several hundred folders and marker files on their own.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace drav_storage::local {

// Writes, below `directory`, what an opening of an empty immutable store and an empty mutable
// store there would otherwise leave for their first flush to write durably: every group's
// folder with its level marker of `initial_fan_out` buckets, the mutable store's version file,
// and the immutable store's marker of a clean close (the tree is durable before anything opens
// it, so that marker vouches for it). Every file and folder it makes below `directory` is
// synced before it returns, on several threads at once; `directory` itself is not.
std::error_code write_empty_store_tree(const std::filesystem::path& directory, std::uint32_t initial_fan_out);

// Syncs every file and folder below `directory`, and `directory` itself, before it returns: the
// syncs run on several threads at once, so that the file system commits them together. Only the
// tree's own files are synced; a sync of the whole file system would also wait for everything
// else being written on it, which on a busy disk takes seconds.
std::error_code sync_new_tree(const std::filesystem::path& directory);

}  // namespace drav_storage::local
