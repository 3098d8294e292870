#pragma once
// The files of a new repository's two empty stores, written into a folder that nothing names
// yet, so that the caller syncs the new tree and then gives it its name.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace drav_storage::local {

// Writes, below `directory`, what an empty immutable store and an empty mutable store there
// hold before their first write: the two store folders, the mutable store's version file (its
// layout of groups grown from level markers) and the immutable store's marker of a clean close
// (the tree is durable before anything opens it, so that marker vouches for it). No group
// folder is made: a group gets its folder and level marker when it is first written, and until
// then both stores read it as empty, at the initial bucket count. Every file and folder it
// makes below `directory` is synced before it returns; `directory` itself is not.
std::error_code write_empty_store_tree(const std::filesystem::path& directory);

// Syncs every file and folder below `directory`, and `directory` itself, before it returns.
// Only the tree's own files are synced; a sync of the whole file system would also wait for
// everything else being written on it, which on a busy disk takes seconds.
std::error_code sync_new_tree(const std::filesystem::path& directory);

}  // namespace drav_storage::local
